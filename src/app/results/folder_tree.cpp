/*
 * Lists the direct child folders of a prefix with the count and bytes of everything below them.
 * One function answers from the tree kept in the shared index, the other from a single walk over
 * the candidates; both normalise the prefix the same way.
 */
#include "app/results/folder_tree.h"

#include <map>

#include "app/results/index_state.h"

namespace vl::app::results {

std::vector<FolderEntry> folder_children(CandidateIndex& index, const CandidateSetView& view,
                                         std::string_view prefix) {
  IndexState& st = IndexAccess::state(index);
  std::lock_guard lock(st.mutex);
  // The sync must come first: building the tree reads sizes from the entries it fills. The lock is
  // held to the end because the loop reads the nodes in place.
  st.sync(view);
  st.ensure_tree(view.candidates);

  const std::string normalized = normalize_path_prefix(prefix);
  const auto node = st.find_folder(normalized);
  if (!node) return {};
  std::vector<FolderEntry> out;
  for (const auto& [name, child] : st.folders[*node].children) {
    const FolderNode& f = st.folders[child];
    if (f.count == 0) continue;  // every candidate below it has since moved elsewhere
    out.push_back(FolderEntry{normalized + name, f.count, saturate(f.bytes)});
  }
  return out;
}

std::vector<FolderEntry> folder_children_plain(std::span<const RecoveryCandidate> candidates,
                                               std::string_view prefix) {
  const std::string normalized = normalize_path_prefix(prefix);
  std::map<std::string, std::pair<uint64_t, ByteSum>> children;
  for (const auto& c : candidates) {
    const std::string path = display_path(c);
    if (!path.starts_with(normalized)) continue;
    const std::string_view rest = std::string_view(path).substr(normalized.size());
    const size_t slash = rest.find('/');
    // Under "/Users/", "/Users/Demo/a.txt" leaves "Demo/a.txt" and counts for Demo; "/Users/b.txt"
    // leaves no slash and belongs to no child.
    if (slash == std::string_view::npos) continue;
    auto& entry = children[normalized + std::string(rest.substr(0, slash))];
    entry.first += 1;
    entry.second += c.size_estimate.value_or(0);
  }
  std::vector<FolderEntry> out;
  for (const auto& [path, value] : children) out.push_back(FolderEntry{path, value.first, saturate(value.second)});
  return out;
}

}  // namespace vl::app::results
