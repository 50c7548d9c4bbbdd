// The camera make and model from a JPEG's Exif block: where the Exif APP1 segment lies (also
// in a file whose SOI is gone), its first IFD, and the ASCII tags Make and Model. Pure
// functions of the bytes; every offset is checked before use and nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/common.h"

namespace vl::formats {

inline constexpr uint32_t kMaxIfdEntries = 1024;
inline constexpr uint32_t kMaxExifAsciiBytes = 256;
inline constexpr uint32_t kMaxExifSegmentsWalked = 64;
inline constexpr uint64_t kExifSearchWindow = 262'144;
inline constexpr uint64_t kExifBlockWithoutHeader = 65'535;

enum class TiffByteOrder : uint8_t { Little, Big };

struct IfdEntry {
  uint32_t count = 0;
  uint16_t tag = 0;
  uint16_t field_type = 0;
  uint64_t value_offset = 0;  // of the 4-byte value field within the TIFF data

  friend bool operator==(const IfdEntry&, const IfdEntry&) = default;
};

struct ExifInfo {
  std::optional<std::string> make;
  std::optional<std::string> model;

  friend bool operator==(const ExifInfo&, const ExifInfo&) = default;
};

// (TIFF start, end) of the Exif block.
std::optional<std::pair<uint64_t, uint64_t>> find_exif_segment(Bytes bytes);
std::optional<ExifInfo> read_exif_info(Bytes bytes, bool search_anywhere);
// The entries and the offset of the next-IFD pointer.
std::optional<std::pair<std::vector<IfdEntry>, uint64_t>> read_ifd(Bytes tiff, TiffByteOrder order, uint64_t offset);
std::optional<std::string> read_exif_ascii(Bytes tiff, TiffByteOrder order, uint32_t count, uint64_t value_offset);
std::optional<std::pair<std::string, std::string>> exif_camera(const std::optional<ExifInfo>& info);

}  // namespace vl::formats
