#include "lostwork/files.h"

#include <algorithm>

#include "platform/file_system.h"

namespace vl::lostwork {
namespace {

EntryType type_of(platform::PathKind kind) {
  switch (kind) {
    case platform::PathKind::Link: return EntryType::Link;
    case platform::PathKind::Folder: return EntryType::Directory;
    case platform::PathKind::Regular: return EntryType::File;
    default: return EntryType::Other;
  }
}

// Whole seconds, rounded down (a time before 1970 too).
int64_t whole_seconds(int64_t ns) {
  constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
  return ns / kNanosecondsPerSecond - (ns % kNanosecondsPerSecond < 0 ? 1 : 0);
}

}  // namespace

Result<std::vector<FolderEntry>> list_folder(const std::string& folder, size_t most) {
  VL_TRY(auto items, platform::list_folder(folder, most));
  std::vector<FolderEntry> out;
  out.reserve(items.size());
  for (platform::FolderItem& item : items) {
    FolderEntry entry{std::move(item.name), {}, type_of(item.kind)};
    entry.path = join_path(folder, entry.name);
    out.push_back(std::move(entry));
  }
  return out;
}

Result<Attributes> read_attributes(const std::string& path, bool follow) {
  VL_TRY(const platform::PathInfo info, platform::path_info(path, follow));
  Attributes a;
  a.type = type_of(info.kind);
  a.size = info.size;
  a.modified = whole_seconds(info.modified_ns);
  return a;
}

Result<std::vector<uint8_t>> read_head(const std::string& path, size_t most) {
  return platform::read_file_capped(path, most, {.regular_only = false, .truncate_at_cap = true});
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    if (i > start) parts.push_back(path.substr(start, i - start));
    start = i + 1;
  }
  return parts;
}

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The next component of path from at (empty when none is left); at moves past it. The same
// components as path_components, without making the list: these compare in sorts of many
// thousand names.
std::string_view next_component(std::string_view path, size_t& at) {
  while (at < path.size() && is_separator(path[at])) ++at;
  const size_t start = at;
  while (at < path.size() && !is_separator(path[at])) ++at;
  return path.substr(start, at - start);
}

// <0, 0 or >0 as a's components compare with b's, one by one, a list before its extensions.
int compare_components(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  for (;;) {
    const std::string_view ca = next_component(a, i);
    const std::string_view cb = next_component(b, j);
    if (ca.empty() || cb.empty()) return ca.empty() == cb.empty() ? 0 : (ca.empty() ? -1 : 1);
    if (const int c = ca.compare(cb); c != 0) return c;
  }
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  // A leading separator (an absolute path) is part of the path's identity.
  auto rooted = [](std::string_view p) { return !p.empty() && is_separator(p[0]); };
  return rooted(a) == rooted(b) && compare_components(a, b) == 0;
}

bool path_less(std::string_view a, std::string_view b) { return compare_components(a, b) < 0; }

std::string path_identity(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back(!path.empty() && is_separator(path[0]) ? 'r' : 'n');  // rooted or not
  size_t at = 0;
  for (std::string_view part = next_component(path, at); !part.empty(); part = next_component(path, at)) {
    // Each component behind its length, so that no byte inside one can pass for a boundary.
    const uint64_t size = part.size();
    out.append(reinterpret_cast<const char*>(&size), sizeof size);
    out.append(part);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vl::lostwork
