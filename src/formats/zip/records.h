// The structural half of the tolerant ZIP reader: end record (with ZIP64), central
// directory, local headers, ZIP64 extra fields, data descriptors and entry names. Works on a
// whole archive in memory; a record that does not fit counts as absent, never as an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "domain/error.h"

namespace vl::formats::zip {

using Bytes = std::span<const uint8_t>;

inline constexpr uint32_t kLocalHeaderSig = 0x04034B50;
inline constexpr uint32_t kCentralHeaderSig = 0x02014B50;
inline constexpr uint32_t kEndRecordSig = 0x06054B50;
inline constexpr uint32_t kZip64LocatorSig = 0x07064B50;
inline constexpr uint32_t kZip64EndSig = 0x06064B50;
inline constexpr uint32_t kDescriptorSig = 0x08074B50;

inline constexpr uint16_t kFlagEncrypted = 0x0001;
inline constexpr uint16_t kFlagDescriptor = 0x0008;
inline constexpr uint16_t kFlagUtf8 = 0x0800;
inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflated = 8;

inline constexpr uint64_t kMaxZipEntries = 100'000;
inline constexpr size_t kEndRecordSize = 22;
inline constexpr size_t kMaxEndSearch = 22 + 65'535;
inline constexpr size_t kCentralHeaderSize = 46;
inline constexpr size_t kLocalHeaderSize = 30;
inline constexpr uint64_t kZipCancelPeriod = 256;
inline constexpr size_t kDirectoryPrealloc = 4'096;

inline constexpr uint8_t kLocalSigBytes[4] = {'P', 'K', 3, 4};
inline constexpr uint8_t kEndSigBytes[4] = {'P', 'K', 5, 6};
inline constexpr uint8_t kDescriptorSigBytes[4] = {'P', 'K', 7, 8};

struct ZipEndRecord {
  uint64_t record_offset = 0;
  uint64_t entry_count = 0;
  uint64_t directory_size = 0;
  uint64_t directory_offset = 0;
};

struct ZipCentralEntry {
  std::vector<uint8_t> name;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;  // prefix shift already added
  uint64_t extra_length = 0;
  uint32_t crc32 = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t time = 0;
  uint16_t date = 0;
};

struct ZipCentralDirectory {
  std::vector<ZipCentralEntry> entries;
  bool capped = false;
};

struct ZipLocalHeader {
  uint64_t name_start = 0;
  uint64_t name_end = 0;
  uint64_t header_offset = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t data_start = 0;
  uint32_t crc32 = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t time = 0;
  uint16_t date = 0;
};

struct ZipDataDescriptor {
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint32_t crc32 = 0;
  uint64_t end = 0;
};

struct Zip64Values {
  std::optional<uint64_t> uncompressed;
  std::optional<uint64_t> compressed;
  std::optional<uint64_t> offset;
};

// A soft failure of the directory read: its reason text; callers fall back to scanning.
struct DirectorySoftFailure {
  std::string reason;
};
using DirectoryRead = std::variant<ZipCentralDirectory, DirectorySoftFailure>;

std::optional<ZipEndRecord> find_end_of_central_directory(Bytes archive);
// Fails only with "operation cancelled".
[[nodiscard]]
Result<DirectoryRead> read_central_directory(Bytes archive, const ZipEndRecord& end, const CancelFlag& cancel);
std::optional<ZipLocalHeader> read_local_header(Bytes archive, uint64_t offset);
Zip64Values read_zip64_extra(Bytes extra, bool want_uncompressed, bool want_compressed, bool want_offset);
std::optional<ZipDataDescriptor> read_data_descriptor(Bytes archive, uint64_t offset, uint64_t expected_compressed);

// The local header's name bytes.
inline Bytes local_name(Bytes archive, const ZipLocalHeader& header) {
  return archive.subspan(header.name_start, header.name_end - header.name_start);
}

// True when extracting the name as a path could leave the destination folder.
bool is_unsafe_entry_name(Bytes name);
// A safe relative name for a rebuilt archive; "recovered_{index}" when nothing is left.
std::string recovered_entry_name(Bytes name, uint64_t index);

}  // namespace vl::formats::zip
