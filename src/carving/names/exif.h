// The few values carving needs from a TIFF structure (an EXIF block or a TIFF-based file):
// capture date, camera make and model, and the position of the embedded JPEG thumbnail. The
// IFDs are walked by the formats library's TIFF walker, within carving's tighter limits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace vl::carving {

struct ExifSummary {
  std::optional<std::pair<uint64_t, uint64_t>> thumbnail;  // (position in the caller's coordinates, length)
  std::optional<std::string> date_taken;
  std::optional<std::string> date_time;
  std::optional<std::string> make;
  std::optional<std::string> model;

  friend bool operator==(const ExifSummary&, const ExifSummary&) = default;
};

inline constexpr uint16_t kExifMaxIfdEntries = 512;
inline constexpr uint32_t kExifMaxAsciiCount = 1024;
inline constexpr int kExifMaxJpegSteps = 64;

// The bytes start a JPEG file; the first "Exif" APP1 segment is parsed.
std::optional<ExifSummary> exif_from_jpeg(std::span<const uint8_t> bytes);
// The bytes start with a TIFF header at base (added only to the thumbnail position).
std::optional<ExifSummary> parse_tiff_metadata(std::span<const uint8_t> bytes, uint64_t base);

}  // namespace vl::carving
