// exFAT directory entry sets: a File entry, its Stream Extension and File Name entries,
// live or deleted (bit 7 of every type cleared), the set checksum and timestamps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vl::fs::exfat {

inline constexpr size_t kEntrySize = 32;
inline constexpr size_t kMaxEntrySetBytes = 19 * kEntrySize;  // 608

struct ExfatEntrySet {
  std::optional<int64_t> modified;
  std::optional<int64_t> created;
  std::string name;
  uint64_t entry_count = 0;
  uint64_t valid_data_length = 0;
  uint64_t data_length = 0;
  uint32_t first_cluster = 0;
  uint16_t attributes = 0;
  bool deleted = false;
  bool checksum_ok = false;
  uint8_t stream_flags = 0;

  bool is_directory() const { return (attributes & 0x10) != 0; }
  bool allocation_possible() const { return (stream_flags & 0x01) != 0; }
  bool no_fat_chain() const { return (stream_flags & 0x02) != 0; }
};

std::optional<ExfatEntrySet> parse_exfat_entry_set(std::span<const uint8_t> data);
uint16_t exfat_entry_set_checksum(std::span<const uint8_t> set, bool deleted);
std::optional<int64_t> decode_exfat_timestamp(uint32_t ts, uint8_t increment, uint8_t utc_offset);

}  // namespace vl::fs::exfat
