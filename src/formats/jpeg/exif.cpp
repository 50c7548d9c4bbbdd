/*
 * Finds the TIFF data inside a JPEG's Exif segment and reads the camera strings out of it.
 * read_exif_info gets a byte range from walk_to_exif, or from find_exif_segment when the caller
 * allows a plain search, and hands that slice to read_tiff_camera. From there on offsets count
 * from the start of the slice, not of the file. The byte order comes from the slice's header,
 * read_ifd lists the entries, and read_exif_ascii decodes a string whose bytes ifd_value_bytes has
 * located. The functions share no state and report failure as an empty optional.
 */
#include "formats/jpeg/exif.h"

#include <algorithm>

#include "domain/bytes.h"
#include "domain/text.h"

namespace vl::formats {
namespace {

constexpr uint8_t kExifPrefix[] = {'E', 'x', 'i', 'f', 0, 0};

// The APP1 Exif segment found by walking the marker segments from the SOI.
std::optional<std::pair<uint64_t, uint64_t>> walk_to_exif(Bytes b) {
  const uint64_t n = b.size();
  if (n < 2 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  uint64_t p = 2;
  for (uint32_t i = 0; i < kMaxExifSegmentsWalked; ++i) {
    if (p >= n || b[p] != 0xFF || p + 1 >= n) return std::nullopt;
    const uint8_t marker = b[p + 1];
    // The walk ends at the end of image or the start of scan, because entropy-coded data after a
    // scan header has no length fields to step by.
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    if (p + 4 > n) return std::nullopt;
    const uint64_t length = static_cast<uint64_t>(b[p + 2]) << 8 | b[p + 3];
    // The length counts its own two bytes but not the marker, so it is at least 2 and the segment
    // ends at p + 2 + length: at p = 2 with length 16, the next marker is at 20.
    if (length < 2 || p + 2 + length > n) return std::nullopt;
    if (marker == 0xE1 && p + 10 <= n && std::equal(std::begin(kExifPrefix), std::end(kExifPrefix), b.begin() + static_cast<std::ptrdiff_t>(p + 4))) {
      return std::make_pair(p + 10, p + 2 + length);
    }
    p += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TiffByteOrder> tiff_byte_order(Bytes tiff) {
  // Requiring the whole header here lets read_tiff_camera read the IFD offset at bytes 4 to 7
  // without another check.
  if (tiff.size() < 8) return std::nullopt;
  if (tiff[0] == 'I' && tiff[1] == 'I' && tiff[2] == 0x2A && tiff[3] == 0) return TiffByteOrder::Little;
  if (tiff[0] == 'M' && tiff[1] == 'M' && tiff[2] == 0 && tiff[3] == 0x2A) return TiffByteOrder::Big;
  return std::nullopt;
}

uint16_t tiff_u16(Bytes tiff, TiffByteOrder order, uint64_t at) {
  return order == TiffByteOrder::Little ? le16(tiff, static_cast<size_t>(at)) : be16(tiff, static_cast<size_t>(at));
}

uint32_t tiff_u32(Bytes tiff, TiffByteOrder order, uint64_t at) {
  return order == TiffByteOrder::Little ? le32(tiff, static_cast<size_t>(at)) : be32(tiff, static_cast<size_t>(at));
}

namespace {

std::optional<ExifInfo> read_tiff_camera(Bytes tiff) {
  const auto order = tiff_byte_order(tiff);
  if (!order) return std::nullopt;
  const auto ifd = read_ifd(tiff, *order, tiff_u32(tiff, *order, 4));
  if (!ifd) return std::nullopt;
  ExifInfo info;
  // Entries that are not ASCII (type 2) are skipped. If a tag occurs twice the later entry wins,
  // even when its text can't be read and so clears the earlier one.
  for (const IfdEntry& e : ifd->first) {
    if (e.field_type != 2) continue;
    if (e.tag == 0x010F) info.make = read_exif_ascii(tiff, *order, e.count, e.value_offset);
    if (e.tag == 0x0110) info.model = read_exif_ascii(tiff, *order, e.count, e.value_offset);
  }
  return info;
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> find_exif_segment(Bytes bytes) {
  if (auto walked = walk_to_exif(bytes)) return walked;
  // The search is bounded so that a large file without the prefix is not scanned to its end.
  const uint64_t window = std::min<uint64_t>(bytes.size(), kExifSearchWindow);
  const auto b = find_bytes(bytes.first(static_cast<size_t>(window)), Bytes(kExifPrefix), 0);
  if (!b) return std::nullopt;
  uint64_t end = 0;
  // With the APP1 marker and length still in front of the prefix, the length sets the end, counted
  // from the length field at *b - 2. Otherwise the end is a fixed span after the prefix. Both are
  // cut to the file size.
  if (*b >= 4 && bytes[*b - 4] == 0xFF && bytes[*b - 3] == 0xE1) {
    const uint64_t length = static_cast<uint64_t>(bytes[*b - 2]) << 8 | bytes[*b - 1];
    end = std::min<uint64_t>(bytes.size(), *b - 2 + length);
  } else {
    end = std::min<uint64_t>(bytes.size(), *b + 6 + kExifBlockWithoutHeader);
  }
  const uint64_t start = *b + 6;
  if (start < end) return std::make_pair(start, end);
  return std::nullopt;
}

std::optional<ExifInfo> read_exif_info(Bytes bytes, bool search_anywhere) {
  const auto range = search_anywhere ? find_exif_segment(bytes) : walk_to_exif(bytes);
  if (!range) return std::nullopt;
  return read_tiff_camera(bytes.subspan(static_cast<size_t>(range->first), static_cast<size_t>(range->second - range->first)));
}

std::optional<std::pair<std::vector<IfdEntry>, uint64_t>> read_ifd(Bytes tiff, TiffByteOrder order, uint64_t offset) {
  const uint64_t n = tiff.size();
  // Testing offset > n first keeps n - offset from wrapping around.
  if (offset > n || n - offset < 2) return std::nullopt;
  const uint16_t count = tiff_u16(tiff, order, offset);
  if (count > kMaxIfdEntries) return std::nullopt;
  std::vector<IfdEntry> entries;
  entries.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    // Entries are 12 bytes after a 2-byte count: tag at 0, type at 2, count at 4, value field at
    // 8. With offset 8 and 3 entries, the next-IFD pointer is at 8 + 2 + 36 = 46, which may lie
    // past the end.
    const uint64_t at = offset + 2 + 12 * i;
    if (at + 8 > n) return std::nullopt;
    entries.push_back(IfdEntry{tiff_u32(tiff, order, at + 4), tiff_u16(tiff, order, at), tiff_u16(tiff, order, at + 2), at + 8});
  }
  return std::make_pair(std::move(entries), offset + 2 + 12 * uint64_t{count});
}

std::optional<Bytes> ifd_value_bytes(Bytes tiff, TiffByteOrder order, uint32_t count, uint64_t value_offset) {
  const uint64_t n = tiff.size();
  uint64_t at = value_offset;
  if (count > 4) {
    if (value_offset > n || n - value_offset < 4) return std::nullopt;
    at = tiff_u32(tiff, order, value_offset);
  }
  if (at > n || n - at < count) return std::nullopt;
  return tiff.subspan(static_cast<size_t>(at), count);
}

std::optional<std::string> read_exif_ascii(Bytes tiff, TiffByteOrder order, uint32_t count, uint64_t value_offset) {
  if (count < 1 || count > kMaxExifAsciiBytes) return std::nullopt;
  const auto value = ifd_value_bytes(tiff, order, count, value_offset);
  if (!value) return std::nullopt;
  const std::string raw(reinterpret_cast<const char*>(value->data()), value->size());
  std::string text = utf8_lossy(raw);
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
  std::string out;
  out.reserve(text.size());
  // Control characters are dropped and the rest is kept. C2 A0, the no-break space, survives
  // because its second byte is above 9F.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Gives a pair only when both strings were read; one alone counts as none.
std::optional<std::pair<std::string, std::string>> exif_camera(const std::optional<ExifInfo>& info) {
  if (!info || !info->make || !info->model) return std::nullopt;
  return std::make_pair(*info->make, *info->model);
}

}  // namespace vl::formats
