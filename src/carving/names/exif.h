// The few values carving needs from a TIFF structure (an EXIF block or a TIFF-based file):
// capture date, camera make and model, and the position of the embedded JPEG thumbnail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vl::carving {

struct ExifSummary {
  std::optional<std::pair<uint64_t, uint64_t>> thumbnail;  // (position in the caller's coordinates, length)
  std::optional<std::string> date_taken;
  std::optional<std::string> date_time;
  std::optional<std::string> make;
  std::optional<std::string> model;

  friend bool operator==(const ExifSummary&, const ExifSummary&) = default;
};

struct IfdEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  uint64_t value_field = 0;  // position of the 4-byte value field in the bytes
};

struct Ifd {
  std::vector<IfdEntry> entries;
  uint32_t next = 0;
};

inline constexpr uint16_t kExifMaxIfdEntries = 512;
inline constexpr uint32_t kExifMaxAsciiCount = 1024;
inline constexpr int kExifMaxJpegSteps = 64;

// The bytes start a JPEG file; the first "Exif" APP1 segment is parsed.
std::optional<ExifSummary> exif_from_jpeg(std::span<const uint8_t> bytes);
// The bytes start with a TIFF header at base (added only to the thumbnail position).
std::optional<ExifSummary> parse_tiff_metadata(std::span<const uint8_t> bytes, uint64_t base);

std::optional<Ifd> read_ifd(std::span<const uint8_t> bytes, bool little_endian, uint64_t position);
std::optional<std::string> ifd_ascii_value(std::span<const uint8_t> bytes, bool little_endian, const IfdEntry& entry);
std::optional<uint32_t> ifd_offset_value(std::span<const uint8_t> bytes, bool little_endian, const IfdEntry& entry);

}  // namespace vl::carving
