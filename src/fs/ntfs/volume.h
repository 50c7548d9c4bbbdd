// An opened NTFS volume: the $MFT as a readable stream, record reads by number, the merge
// of a base record with its extension records, and the volume label.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/block_source.h"
#include "fs/ntfs/boot.h"
#include "fs/ntfs/record.h"
#include "fs/ntfs/stream.h"

namespace vl::fs::ntfs {

// Extension records one attribute list may name.
inline constexpr size_t kMaxExtensionRecords = 64;
// A non-resident attribute list larger than this is not followed.
inline constexpr uint64_t kMaxAttributeListBytes = 262'144;

struct NtfsVolume {
  StreamMap mft_map;
  std::vector<std::string> warnings;  // "volume_truncated", "mft_mirror_used", "mft_attribute_list_unresolved"
  std::array<std::optional<std::vector<uint8_t>>, 4> mirror_records;
  const BlockSource* source = nullptr;  // the volume never outlives the call that opened it
  uint64_t partition_offset = 0;
  NtfsBootSector boot;
  uint64_t record_count = 0;
};

struct MergedAttributes {
  std::vector<FileNameAttr> file_names;
  std::vector<AttributeValue> data_attributes;
  std::vector<NamedAttribute> named_attributes;
  bool unresolved = false;
};

struct RawRecord {
  std::vector<uint8_t> bytes;  // fixed up
  ParsedFileRecord record;
};

[[nodiscard]] Result<NtfsVolume> open_ntfs_volume_at(const BlockSource& source, uint64_t partition_offset);
[[nodiscard]]
Result<NtfsVolume> open_ntfs_volume(const BlockSource& source, uint64_t partition_offset, const NtfsBootSector& boot);

// Record index of a record array that begins at cluster lcn, read without the $MFT map.
[[nodiscard]]
Result<RawRecord> read_record_at_lcn(const BlockSource& source, uint64_t partition_offset, const NtfsBootSector& boot,
                                     uint64_t lcn, uint64_t index);

[[nodiscard]] Status load_mft_stream(NtfsVolume& volume, const std::vector<AttributeValue>& values);
[[nodiscard]] Result<ParsedFileRecord> read_mft_record(const NtfsVolume& volume, uint64_t n);
[[nodiscard]] Result<ParsedFileRecord> read_record(const NtfsVolume& volume, uint64_t n);
MergedAttributes resolve_attribute_list(const NtfsVolume& volume, uint64_t base, const ParsedFileRecord& record);
// The same, taking the record's lists over instead of copying them.
MergedAttributes resolve_attribute_list(const NtfsVolume& volume, uint64_t base, ParsedFileRecord&& record);
std::optional<std::string> read_volume_label(const NtfsVolume& volume);

// Fixes up and parses record bytes that begin with "FILE".
[[nodiscard]] Result<ParsedFileRecord> fix_and_parse_record(std::span<uint8_t> bytes, uint64_t total_clusters);

// Appends count clusters from first_cluster of the volume to buffer.
[[nodiscard]]
Status read_clusters_into(const NtfsVolume& volume, uint64_t first_cluster, uint64_t count,
                          std::vector<uint8_t>& buffer);

}  // namespace vl::fs::ntfs
