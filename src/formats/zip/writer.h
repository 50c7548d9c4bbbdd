// Writes complete ZIP archives in memory from entries whose data is already compressed:
// minimal, deterministic records without ZIP64, data descriptors or extra fields.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "domain/error.h"

namespace vl::formats::zip {

inline constexpr size_t kMaxWriteEntries = 65'534;
inline constexpr uint64_t kMaxWriteBytes = 4'294'967'294;
inline constexpr size_t kMaxCommentBytes = 65'535;
inline constexpr int kDeflateLevel = 6;

struct ZipWriteEntry {
  std::vector<uint8_t> name;
  std::vector<uint8_t> data;  // already compressed
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint32_t crc32 = 0;
  uint16_t method = 8;
  uint16_t flags = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  // Or, while data is empty, the compressed bytes borrowed from a buffer that outlives the
  // entry (the input a rebuild copies them from), so that they are not held twice.
  std::span<const uint8_t> borrowed = {};

  // The compressed bytes, owned or borrowed.
  std::span<const uint8_t> compressed() const { return data.empty() ? borrowed : std::span<const uint8_t>(data); }
};

// Fails with LimitExceeded "zip.output_requires_zip64" when the archive would need ZIP64.
[[nodiscard]]
Result<std::vector<uint8_t>> write_zip_archive(std::span<const ZipWriteEntry> entries,
                                               std::span<const uint8_t> comment);
// The archive write_zip_archive makes, handed to `sink` in file order instead of assembled:
// the archive's own bytes (headers, the directory) and each entry's compressed bytes, the
// borrowed ones flagged as such. Nothing is handed over when the archive would need ZIP64.
// Answers the archive's length.
using ZipArchiveSink = std::function<void(std::span<const uint8_t> bytes, bool borrowed)>;
[[nodiscard]]
Result<uint64_t> write_zip_archive_to(std::span<const ZipWriteEntry> entries, std::span<const uint8_t> comment,
                                      const ZipArchiveSink& sink);
// Deflates each (name, bytes) item; backslashes in names become slashes; UTF-8 names.
[[nodiscard]]
Result<std::vector<uint8_t>> build_zip_archive(std::span<const std::pair<std::string, std::vector<uint8_t>>> items,
                                               uint16_t time, uint16_t date);
// One deflated entry, name unchanged, flags 0. A compressor failure is an error, never an
// entry with missing data.
[[nodiscard]]
Result<ZipWriteEntry> deflate_zip_entry(std::span<const uint8_t> name, std::span<const uint8_t> data, uint16_t time,
                                        uint16_t date);
// Raw DEFLATE at level 6; an error when the compressor fails.
[[nodiscard]] Result<std::vector<uint8_t>> deflate_raw(std::span<const uint8_t> data);

}  // namespace vl::formats::zip
