/*
 * Builds a path by climbing from a file's parent reference towards the root record, collecting
 * cleaned names leaf first and joining them in reverse. A missing, reused or repeated directory
 * ends the climb, and the names gathered so far are kept under the orphan component.
 */
#include "fs/ntfs/path.h"

#include <algorithm>
#include <vector>

#include "domain/candidate_helpers.h"
#include "fs/ntfs/bytes.h"

namespace vl::fs::ntfs {

NtfsPath build_ntfs_path(const DirectoryMap& directories, const std::string& name, uint64_t parent_reference) {
  std::vector<std::string> components{replace_unsafe_name_chars(name)};
  std::vector<uint64_t> visited;
  uint64_t current = parent_reference;
  bool reached = false;
  while (true) {
    const uint64_t number = ref_record(current);
    if (number == kRootRecord) {
      reached = true;
      break;
    }
    if (components.size() > kMaxPathDepth) break;
    // A record seen before means a loop in the parent chain.
    if (std::find(visited.begin(), visited.end(), number) != visited.end() || directories.empty()) break;
    visited.push_back(number);
    auto it = directories.find(number);
    if (it == directories.end()) break;
    const DirectoryEntry& entry = it->second;
    const uint16_t s = ref_sequence(current);
    // Freeing a record raises its sequence number, so a child holding 7 still matches a deleted
    // directory now at 8. A zero sequence matches any; the cast lets 65535 wrap to 0.
    const bool match = s == 0 || s == entry.sequence_number ||
                       (!entry.in_use && static_cast<uint16_t>(s + 1) == entry.sequence_number);
    if (!match) break;
    components.push_back(replace_unsafe_name_chars(entry.name));
    current = entry.parent_reference;
  }
  if (!reached) components.emplace_back(kOrphanComponent);
  NtfsPath out;
  out.reached_root = reached;
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    if (!out.path.empty()) out.path.push_back('/');
    out.path += *it;
  }
  return out;
}

}  // namespace vl::fs::ntfs
