// FAT directory entries: short (8.3) entries, long-name parts and their assembly (also
// for deleted entries), short-name rendering and FAT dates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fs/fat/bpb.h"

namespace vl::fs::fat {

inline constexpr size_t kDirEntrySize = 32;
inline constexpr uint8_t kAttrVolumeLabel = 0x08;
inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kDeletedMark = 0xE5;

struct FatDirEntry {
  std::array<uint8_t, 11> name{};
  uint8_t attributes = 0;
  uint8_t case_flags = 0;
  uint8_t create_hundredths = 0;
  uint16_t create_time = 0;
  uint16_t create_date = 0;
  uint16_t cluster_high = 0;
  uint16_t modify_time = 0;
  uint16_t modify_date = 0;
  uint16_t cluster_low = 0;
  uint32_t size = 0;

  static FatDirEntry decode(std::span<const uint8_t> raw);  // 32 bytes
  uint32_t first_cluster(FatType type) const {
    return type == FatType::Fat32 ? (uint32_t{cluster_high} << 16) | cluster_low : cluster_low;
  }
  bool is_directory() const { return (attributes & kAttrDirectory) != 0; }
  bool is_volume_label() const { return (attributes & kAttrVolumeLabel) != 0; }
  bool is_deleted() const { return name[0] == kDeletedMark; }
  bool is_dot() const;      // "." padded, extension blank
  bool is_dotdot() const;   // ".." padded, extension blank
};

// A long-name entry: (attributes & 0x3F) == 0x0F, type byte 0 and bytes 26, 27 zero.
bool is_lfn_entry(std::span<const uint8_t> raw);
bool is_valid_short_entry(std::span<const uint8_t> raw);
// A valid short entry that is neither a volume label nor a dot entry.
bool is_usable_short_entry(std::span<const uint8_t> raw);

struct LfnPart {
  std::array<uint16_t, 13> units{};
  uint8_t ordinal = 0;
  uint8_t checksum = 0;
  static LfnPart decode(std::span<const uint8_t> raw);
};

inline constexpr size_t kMaxLfnParts = 20;

struct LfnAccumulator {
  std::vector<LfnPart> parts;
  bool deleted_mode = false;
  void clear() {
    parts.clear();
    deleted_mode = false;
  }
};

uint8_t lfn_checksum(std::span<const uint8_t> name11);
void push_lfn_part(LfnAccumulator& acc, const LfnPart& part);
std::optional<std::string> match_live_lfn(LfnAccumulator& acc, const FatDirEntry& entry);
std::optional<std::string> finish_lfn_for_deleted(LfnAccumulator& acc, const FatDirEntry& entry);
std::optional<std::string> assemble_lfn_name(std::span<const LfnPart> parts);
std::string format_short_name(const FatDirEntry& entry, bool deleted);
std::optional<int64_t> decode_fat_datetime(uint16_t date, uint16_t time, uint8_t hundredths);

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar (day counts on from the
// first of the month).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);

// One directory's entries parsed the way the walk and the deep scan read them.
struct ParsedEntry {
  size_t slot = 0;
  FatDirEntry entry;
  std::string name;
  bool entry_deleted = false;
  bool lfn_used = false;
};

}  // namespace vl::fs::fat
