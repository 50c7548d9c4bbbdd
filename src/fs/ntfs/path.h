// Paths of found files: the chain of parent directories up to the root.
#pragma once

#include <cstdint>
#include <string>

#include "fs/ntfs/hash.h"

namespace vl::fs::ntfs {

inline constexpr uint64_t kRootRecord = 5;
inline constexpr size_t kMaxPathDepth = 64;
inline constexpr const char* kOrphanComponent = "<orphan>";

struct DirectoryEntry {
  std::string name;
  uint64_t parent_reference = 0;
  uint16_t sequence_number = 0;
  bool in_use = false;
};

using DirectoryMap = U64Map<DirectoryEntry>;

struct NtfsPath {
  std::string path;
  bool reached_root = false;
};

// Joins the cleaned names of the parent chain with "/"; a chain that cannot reach the root
// starts with "<orphan>".
NtfsPath build_ntfs_path(const DirectoryMap& directories, const std::string& name, uint64_t parent_reference);

}  // namespace vl::fs::ntfs
