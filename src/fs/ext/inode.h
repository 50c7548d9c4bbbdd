// Ext inodes and the three ways an inode maps its data: the classic block map, the extent
// tree and inline data. The walks read nothing themselves: they call a block reader, and
// report what they cannot follow as warning codes instead of failing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"

namespace vl::fs::ext {

inline constexpr uint16_t kModeTypeMask = 0xF000;
inline constexpr uint16_t kModeDirectory = 0x4000;
inline constexpr uint16_t kModeRegular = 0x8000;

inline constexpr uint32_t kFlagCompressMask = 0x00000004 | 0x00000200 | 0x00000400 | 0x08000000;
inline constexpr uint32_t kFlagEncrypted = 0x00000800;
inline constexpr uint32_t kFlagHashedIndex = 0x00001000;
inline constexpr uint32_t kFlagExtents = 0x00080000;
inline constexpr uint32_t kFlagEaInode = 0x00200000;
inline constexpr uint32_t kFlagInlineData = 0x10000000;

inline constexpr size_t kIBlockSize = 60;
inline constexpr size_t kMaxRunsPerMap = 1'048'576;
inline constexpr size_t kMaxExtentNodes = 65'536;
inline constexpr uint64_t kMaxIndirectBlocks = 65'536;
inline constexpr uint16_t kExtentMagic = 0xF30A;
inline constexpr uint16_t kMaxExtentDepth = 5;

struct ExtInode {
  bool has_crtime = false;
  int64_t crtime = 0;
  std::optional<std::vector<uint8_t>> inline_xattr;  // the in-inode inline-data attribute value
  uint64_t size = 0;
  int64_t ctime = 0;
  int64_t mtime = 0;
  uint32_t dtime = 0;
  uint32_t flags = 0;
  std::array<uint8_t, kIBlockSize> i_block{};
  uint32_t generation = 0;
  uint16_t mode = 0;
  uint16_t links_count = 0;

  uint16_t type() const { return mode & kModeTypeMask; }
  bool is_dir() const { return type() == kModeDirectory; }
  bool is_regular() const { return type() == kModeRegular; }
};

struct ExtBlockRun {
  uint64_t logical_block = 0;
  uint64_t physical_block = 0;
  uint64_t block_count = 0;
  bool unwritten = false;

  friend bool operator==(const ExtBlockRun&, const ExtBlockRun&) = default;
};

struct ExtBlockMap {
  std::vector<ExtBlockRun> runs;
  std::vector<std::string> warnings;  // each code at most once
  uint64_t blocks_read = 0;           // indirect blocks or extent nodes read
  bool complete = true;

  void warn(std::string_view code);
  // Back to an empty, complete map; the vectors keep their storage.
  void reset();
  bool full() const { return runs.size() >= kMaxRunsPerMap; }
};

// Reads one block for a walk (block number -> bytes, or nothing).
using ExtBlockReader = std::function<std::optional<std::vector<uint8_t>>(uint64_t block)>;

std::optional<ExtInode> parse_ext_inode(std::span<const uint8_t> raw, uint32_t inode_size, bool large_dir);

// i_block followed by the inline-data attribute value, cut to the inode size.
std::vector<uint8_t> inline_data_bytes(const ExtInode& inode);

// A node header that can be walked: magic, entries <= maximum, depth <= 5 and the node
// long enough for its maximum.
bool extent_header_valid(std::span<const uint8_t> node);
// Entries in use of a valid header.
uint16_t extent_entries(std::span<const uint8_t> node);

ExtBlockMap map_ext_extent_tree(std::span<const uint8_t> i_block, uint64_t blocks_count, uint64_t limit,
                                const ExtBlockReader& read);
ExtBlockMap map_ext_block_map(std::span<const uint8_t> i_block, uint32_t block_size, uint64_t blocks_count,
                              uint64_t limit, const ExtBlockReader& read);
// The same maps into out, which is emptied first and keeps its storage (for a caller that
// maps one file after another).
void map_ext_extent_tree(std::span<const uint8_t> i_block, uint64_t blocks_count, uint64_t limit,
                         const ExtBlockReader& read, ExtBlockMap& out);
void map_ext_block_map(std::span<const uint8_t> i_block, uint32_t block_size, uint64_t blocks_count, uint64_t limit,
                       const ExtBlockReader& read, ExtBlockMap& out);

// Appends run, or extends the last run it continues; false (and "too_many_extents") when
// the map is full.
bool push_block_run(ExtBlockMap& map, const ExtBlockRun& run);

struct ExtExtents {
  std::vector<Extent> extents;
  bool has_holes = false;
  bool has_unwritten = false;
};

// The byte extents of a file of size bytes from its runs (sorted by logical block); holes
// and unwritten runs become sparse extents. Nothing when the arithmetic overflows.
std::optional<ExtExtents> block_runs_to_extents(uint64_t partition_offset, uint32_t block_size,
                                                std::span<const ExtBlockRun> runs, uint64_t size);
// The same into out, whose list is emptied first and keeps its storage; false when the
// arithmetic overflows.
bool block_runs_to_extents(uint64_t partition_offset, uint32_t block_size, std::span<const ExtBlockRun> runs,
                           uint64_t size, ExtExtents& out);

// ceil(a / b) for b > 0.
inline uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace vl::fs::ext
