// Change-journal ($UsnJrnl:$J) records, version 2 and 3, and the per-file facts the scan
// keeps from them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fs/ntfs/hash.h"

namespace vl::fs::ntfs {

inline constexpr size_t kMaxUsnRecords = 4'000'000;
inline constexpr size_t kMaxUsnMapEntries = 1'000'000;
inline constexpr uint32_t kUsnReasonFileDelete = 0x00000200;
inline constexpr uint32_t kUsnReasonRenameOld = 0x00001000;
inline constexpr uint32_t kUsnReasonRenameNew = 0x00002000;

struct UsnRecord {
  std::optional<int64_t> timestamp;
  std::string name;
  uint64_t file_reference = 0;
  uint64_t parent_reference = 0;
  int64_t usn = 0;
  uint32_t reason = 0;
  uint16_t major_version = 0;
};

// Every plausible record, in buffer order; never fails.
std::vector<UsnRecord> read_usn_journal(std::span<const uint8_t> bytes, size_t max_records);

struct UsnEntry {
  std::optional<int64_t> delete_time;
  std::string name;
  uint64_t parent_reference = 0;
};

using UsnMap = U64Map<UsnEntry>;

UsnMap build_usn_map(const std::vector<UsnRecord>& records);

}  // namespace vl::fs::ntfs
