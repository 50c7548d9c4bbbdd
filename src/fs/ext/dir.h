// Ext directory blocks: live entries and the deleted entries that survive in the unused
// tail of a live entry's record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vl::fs::ext {

struct ExtDirEntry {
  std::string name;  // raw bytes
  uint64_t offset = 0;
  uint32_t inode = 0;
  bool from_slack = false;
  uint8_t file_type = 0;  // 0 without the file-type feature

  bool is_dot() const { return name == "."; }
  bool is_dotdot() const { return name == ".."; }
};

inline constexpr uint8_t kDirFileTypeRegular = 1;
inline constexpr uint8_t kDirFileTypeDirectory = 2;

// Entries of one directory block (or inline directory area) in the order found. An htree
// root keeps its index after "..", so that record's tail is not searched; an htree
// internal node holds no entries.
std::vector<ExtDirEntry> parse_dir_block(std::span<const uint8_t> bytes, bool file_type_feature,
                                         uint32_t inodes_count, bool htree_root, bool htree_node);
// The same entries appended to out.
void append_dir_block(std::vector<ExtDirEntry>& out, std::span<const uint8_t> bytes, bool file_type_feature,
                      uint32_t inodes_count, bool htree_root, bool htree_node);

}  // namespace vl::fs::ext
