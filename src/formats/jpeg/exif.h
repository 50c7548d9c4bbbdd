// The camera make and model from a JPEG's Exif block: where the Exif APP1 segment lies (also
// in a file whose SOI is gone), its first IFD, and the ASCII tags Make and Model; and the walk
// of a TIFF structure's IFDs that every reader of Exif or TIFF tags uses. Pure functions of
// the bytes; every offset is checked before use and nothing fails.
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

// The byte order named by the TIFF header ("II*\0" or "MM\0*") the bytes start with, when they
// hold the whole 8-byte header.
std::optional<TiffByteOrder> tiff_byte_order(Bytes tiff);
// The 16- and 32-bit values at `at` in that order; the caller has checked that they lie inside.
uint16_t tiff_u16(Bytes tiff, TiffByteOrder order, uint64_t at);
uint32_t tiff_u32(Bytes tiff, TiffByteOrder order, uint64_t at);

// (TIFF start, end) of the Exif block.
std::optional<std::pair<uint64_t, uint64_t>> find_exif_segment(Bytes bytes);
std::optional<ExifInfo> read_exif_info(Bytes bytes, bool search_anywhere);
// The entries of the IFD at offset (at most kMaxIfdEntries) and the offset of its next-IFD
// pointer. Each entry's tag, type and count lie inside the bytes; its value field may not.
std::optional<std::pair<std::vector<IfdEntry>, uint64_t>> read_ifd(Bytes tiff, TiffByteOrder order, uint64_t offset);
// The `count` bytes of an entry whose count is in bytes (ASCII, BYTE, UNDEFINED): its value
// field itself when they fit in four, else where the field points; none when they lie outside.
std::optional<Bytes> ifd_value_bytes(Bytes tiff, TiffByteOrder order, uint32_t count, uint64_t value_offset);
std::optional<std::string> read_exif_ascii(Bytes tiff, TiffByteOrder order, uint32_t count, uint64_t value_offset);
std::optional<std::pair<std::string, std::string>> exif_camera(const std::optional<ExifInfo>& info);

}  // namespace vl::formats
