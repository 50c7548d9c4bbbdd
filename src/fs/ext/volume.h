// The ext2/3/4 superblock, the block group descriptor table and counted block reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fs/volume_reader.h"

namespace vl::fs::ext {

// Feature bits of the superblock that the driver looks at.
inline constexpr uint32_t kCompatHasJournal = 0x4;
inline constexpr uint32_t kCompatSparseSuper2 = 0x200;
inline constexpr uint32_t kIncompatFiletype = 0x2;
inline constexpr uint32_t kIncompatRecover = 0x4;
inline constexpr uint32_t kIncompatMetaBg = 0x10;
inline constexpr uint32_t kIncompatExtents = 0x40;
inline constexpr uint32_t kIncompat64bit = 0x80;
inline constexpr uint32_t kIncompatLargeDir = 0x4000;
inline constexpr uint32_t kIncompatExt4Mask = 0xC2C0;
inline constexpr uint32_t kRoCompatSparseSuper = 0x1;
inline constexpr uint32_t kRoCompatGdtCsum = 0x10;
inline constexpr uint32_t kRoCompatBigalloc = 0x200;
inline constexpr uint32_t kRoCompatMetadataCsum = 0x400;
inline constexpr uint32_t kRoCompatChecksums = kRoCompatGdtCsum | kRoCompatMetadataCsum;
inline constexpr uint32_t kRoCompatExt4Mask = 0x478;

inline constexpr uint16_t kGroupInodeUninit = 0x1;
inline constexpr uint16_t kGroupBlockUninit = 0x2;

inline constexpr uint64_t kMaxGroups = 1'048'576;
inline constexpr size_t kSuperblockSize = 1024;

struct ExtSuperblock {
  std::optional<std::string> label;
  uint64_t blocks_count = 0;
  uint8_t uuid[16] = {};
  uint32_t backup_bgs[2] = {};
  uint32_t inodes_count = 0;
  uint32_t first_data_block = 0;
  uint32_t block_size = 0;
  uint32_t blocks_per_group = 0;
  uint32_t inodes_per_group = 0;
  uint32_t rev_level = 0;
  uint32_t first_ino = 0;
  uint32_t feature_compat = 0;
  uint32_t feature_incompat = 0;
  uint32_t feature_ro_compat = 0;
  uint32_t journal_inum = 0;
  uint32_t journal_dev = 0;
  uint32_t first_meta_bg = 0;
  uint16_t inode_size = 0;
  uint16_t desc_size = 0;
};

struct ExtGroupDesc {
  uint64_t block_bitmap = 0;
  uint64_t inode_bitmap = 0;
  uint64_t inode_table = 0;
  uint32_t itable_unused = 0;
  uint16_t flags = 0;
  bool valid = false;
};

struct ExtVolume {
  std::vector<ExtGroupDesc> groups;  // exactly one per group
  ExtSuperblock superblock;
  uint64_t partition_offset = 0;
  uint64_t inode_table_blocks = 0;  // blocks of one group's inode table
  uint64_t bad_descriptors = 0;     // invalid or unread descriptors
};

// The superblock at byte 1,024 of a volume, validated; nothing when any check fails.
std::optional<ExtSuperblock> parse_ext_superblock(std::span<const uint8_t> bytes);

// ceil((blocks_count - first_data_block) / blocks_per_group).
uint64_t ext_group_count(const ExtSuperblock& sb);

// Whether group g holds a copy of the superblock (and of the descriptor table).
bool has_superblock_backup(const ExtSuperblock& sb, uint64_t group);

// A read through the scan's accounting, refused once the reader is unstable.
bool ext_read(VolumeReader& reader, uint64_t offset, std::span<uint8_t> buf);

// Superblock and descriptor table at the partition offset; nothing when this is not ext.
std::optional<ExtVolume> read_ext_superblock(VolumeReader& reader, uint64_t partition_offset);

// Block b of the volume (exactly block_size bytes), or nothing.
std::optional<std::vector<uint8_t>> read_ext_block(const ExtVolume& volume, VolumeReader& reader, uint64_t block);

// The 16 UUID bytes as 8-4-4-4-12 lower-case hex.
std::string format_ext_uuid(const uint8_t (&uuid)[16]);

}  // namespace vl::fs::ext
