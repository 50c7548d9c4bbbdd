// FILE records: the update-sequence fixup, the record and attribute parsers, data-run
// decoding and attribute lists. Pure functions over byte buffers; damage inside a record
// becomes a corruption code, only a buffer that is not a FILE record at all fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fs/ntfs/format_error.h"

namespace vl::fs::ntfs {

inline constexpr size_t kMaxRecordAttributes = 256;
inline constexpr size_t kMaxNamedAttributes = 32;
inline constexpr size_t kMaxAttributeListEntries = 4096;
inline constexpr size_t kMaxDataRuns = 65'536;

inline constexpr uint32_t kAttrStandardInformation = 0x10;
inline constexpr uint32_t kAttrAttributeList = 0x20;
inline constexpr uint32_t kAttrFileName = 0x30;
inline constexpr uint32_t kAttrVolumeName = 0x60;
inline constexpr uint32_t kAttrData = 0x80;
inline constexpr uint32_t kAttrIndexRoot = 0x90;
inline constexpr uint32_t kAttrIndexAllocation = 0xA0;

inline constexpr uint16_t kAttrFlagCompressed = 0x0001;
inline constexpr uint16_t kAttrFlagEncrypted = 0x4000;
inline constexpr uint16_t kAttrFlagSparse = 0x8000;

inline constexpr uint16_t kRecordInUse = 0x0001;
inline constexpr uint16_t kRecordDirectory = 0x0002;

// NTFS time (100 ns since 1601) to Unix seconds; 0 is absent.
std::optional<int64_t> ntfs_time_to_unix(uint64_t t);

// UTF-16LE to UTF-8 (odd trailing byte dropped, unpaired surrogates become U+FFFD).
std::string utf16le_to_string(std::span<const uint8_t> bytes);

struct DataRun {
  std::optional<uint64_t> lcn;  // absent: a sparse run
  uint64_t length = 0;          // clusters

  friend bool operator==(const DataRun&, const DataRun&) = default;
};

enum class AttributeContent : uint8_t { Resident, NonResident, Corrupt };

struct AttributeValue {
  AttributeContent content = AttributeContent::Corrupt;
  std::vector<uint8_t> resident;  // Resident: the value bytes
  std::vector<DataRun> runs;      // NonResident
  uint64_t allocated_size = 0;
  uint64_t data_size = 0;
  uint64_t initialized_size = 0;
  uint64_t starting_vcn = 0;
  uint16_t flags = 0;
  uint8_t compression_unit = 0;
};

struct StandardInfo {
  std::optional<int64_t> created;
  std::optional<int64_t> modified;
  uint32_t file_attributes = 0;
};

struct FileNameAttr {
  std::optional<int64_t> created;
  std::optional<int64_t> modified;
  std::string name;
  uint64_t parent_reference = 0;
  uint64_t size = 0;
  uint8_t name_space = 0;  // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
};

struct NamedAttribute {
  std::string name;
  AttributeValue value;
  uint32_t type_code = 0;
};

enum class AttributeListKind : uint8_t { Resident, NonResident, Unusable };

struct AttributeListValue {
  AttributeListKind kind = AttributeListKind::Unusable;
  std::vector<uint8_t> bytes;  // Resident
  std::vector<DataRun> runs;   // NonResident
  uint64_t data_size = 0;      // NonResident
};

struct AttributeListEntry {
  uint64_t starting_vcn = 0;
  uint64_t reference = 0;
  uint32_t type_code = 0;
  uint8_t name_length = 0;
};

struct ParsedFileRecord {
  std::optional<StandardInfo> standard_info;
  std::vector<FileNameAttr> file_names;
  std::vector<AttributeValue> data_attributes;
  std::vector<NamedAttribute> named_attributes;
  std::vector<std::string_view> corruption;  // static codes, each once
  std::optional<std::string> volume_name;
  std::optional<AttributeListValue> attribute_list;
  std::optional<uint32_t> record_number;
  uint64_t base_reference = 0;
  uint16_t sequence_number = 0;
  uint16_t flags = 0;
  uint16_t hard_link_count = 0;

  bool in_use() const { return (flags & kRecordInUse) != 0; }
  bool is_directory() const { return (flags & kRecordDirectory) != 0; }
  bool is_base() const { return (base_reference & 0x0000FFFFFFFFFFFFull) == 0; }
};

// Checks and undoes the update sequence in place; changes nothing on failure.
[[nodiscard]] NtfsResult<void> apply_fixup(std::span<uint8_t> buffer);

// How much of a record to take: everything, or only the header and the $FILE_NAME values
// (for records that can only contribute names and directories, which a scan meets by the
// hundred thousand), or those and the unnamed $DATA (to learn where an existing file's data
// starts).
enum class RecordDetail : uint8_t { Full, NamesOnly, NamesAndData };

// Parses a fixed-up FILE record; total_clusters bounds the data runs.
[[nodiscard]]
NtfsResult<ParsedFileRecord> parse_file_record(std::span<const uint8_t> buffer, uint64_t total_clusters,
                                               RecordDetail detail = RecordDetail::Full);

// Parses one attribute's value (attr = the attribute's bytes, its length L).
AttributeValue parse_attribute_value(std::span<const uint8_t> attr, bool non_resident, uint16_t flags,
                                     uint64_t total_clusters, std::vector<std::string_view>& corruption);

[[nodiscard]]
NtfsResult<std::vector<DataRun>> decode_data_runs(std::span<const uint8_t> bytes, uint64_t total_clusters);

std::vector<AttributeListEntry> parse_attribute_list(std::span<const uint8_t> bytes);

// Copies of the values of every named attribute with this type code and exactly this name.
std::vector<AttributeValue> named_attribute_values(const std::vector<NamedAttribute>& named, uint32_t type_code,
                                                   std::string_view name);

}  // namespace vl::fs::ntfs
