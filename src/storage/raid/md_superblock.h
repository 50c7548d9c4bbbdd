// The Linux md superblock of a RAID member (versions 1.2, 1.1, 1.0 and 0.90).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/block_source.h"
#include "domain/raid_config.h"

namespace vl::storage {

struct MdSuperblock {
  std::optional<uint64_t> dataSize;
  std::string version;  // "1.2", "1.1", "1.0" or "0.90"
  std::string arrayUuid;
  std::string name;
  std::vector<std::string> warnings;
  std::optional<uint32_t> role;
  uint64_t chunkBytes = 0;
  uint64_t dataOffset = 0;
  uint64_t events = 0;
  int32_t rawLevel = 0;
  uint32_t rawLayout = 0;
  uint32_t raidDisks = 0;
  std::optional<RaidLayout> layout;
  std::optional<RaidLevel> level;

  friend bool operator==(const MdSuperblock&, const MdSuperblock&) = default;
};

inline constexpr uint32_t kMdMagic = 0xA92B4EFC;
inline constexpr uint32_t kMdMaxRoleEntries = 384;  // what fits in the 1,024 bytes read

std::optional<MdSuperblock> read_mdadm_superblock(const BlockSource& member);

// Decodes a version 1 superblock from the 1,024 bytes at its location (the magic and major
// version already checked or not: nullopt when they do not match).
std::optional<MdSuperblock> decode_md_v1(std::span<const uint8_t, 1024> block, const char* version);
// Decodes a 0.90 superblock from its 4,096 bytes; nullopt when it is none.
std::optional<MdSuperblock> decode_md_v090(std::span<const uint8_t, 4096> block);

std::string hex_string(std::span<const uint8_t> bytes);

std::optional<RaidLevel> md_level(int32_t raw_level);
std::optional<RaidLayout> md_layout(uint32_t raw_layout);

}  // namespace vl::storage
