/*
 * Reads dates, camera names and the thumbnail position from TIFF data, and finds that data inside
 * a JPEG. exif_from_jpeg walks the marker segments and hands the first Exif payload to
 * parse_tiff_metadata, which reads up to three directories: the first, the EXIF directory it
 * points to, and the one chained after it. A bad header or first directory gives no summary, while
 * a bad later one only leaves its fields absent. Offsets count from the TIFF header.
 */
#include "carving/names/exif.h"

#include <algorithm>

#include <vector>

#include "carving/text_rules.h"
#include "domain/text.h"
#include "formats/jpeg/exif.h"

namespace vl::carving {

namespace {

using formats::IfdEntry;
using formats::TiffByteOrder;

// An IFD as carving takes it: no more than kExifMaxIfdEntries entries, the whole table inside
// the bytes, and the next IFD's position (0 when the pointer is cut off).
struct Ifd {
  std::vector<IfdEntry> entries;
  uint32_t next = 0;
};

std::string trim_white(std::string_view text) {
  // Trim ASCII and Unicode white space at both ends of valid UTF-8.
  size_t begin = 0, end = text.size();
  auto decode_at = [&](size_t i, uint32_t& cp) -> size_t {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      cp = c;
      return 1;
    }
    // The lead byte gives the length: for E3 80 80 n is 3, the mask 0x0F leaves 3, and two shifts
    // by six bits give U+3000, a white space character.
    const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // A sequence cut off by the end of the text counts as one unknown byte, so nothing past the
    // text is read.
    if (i + n > text.size()) {
      cp = 0xFFFD;
      return 1;
    }
    cp = c & (0x3F >> (n - 1));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    return n;
  };
  while (begin < end) {
    uint32_t cp = 0;
    const size_t n = decode_at(begin, cp);
    if (!is_unicode_white_space(cp)) break;
    begin += n;
  }
  while (end > begin) {
    // Steps back over continuation bytes to the lead byte, so that a whole character is tested and
    // removed.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    uint32_t cp = 0;
    decode_at(start, cp);
    if (!is_unicode_white_space(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::optional<Ifd> walk_ifd(std::span<const uint8_t> bytes, TiffByteOrder order, uint64_t position) {
  auto walked = formats::read_ifd(bytes, order, position);
  if (!walked) return std::nullopt;
  auto& [entries, next_at] = *walked;
  if (entries.size() > kExifMaxIfdEntries || next_at > bytes.size()) return std::nullopt;
  Ifd ifd{std::move(entries), 0};
  ifd.next = next_at + 4 <= bytes.size() ? formats::tiff_u32(bytes, order, next_at) : 0;
  return ifd;
}

// Field type 2 is ASCII in TIFF. The text ends at the first zero byte, or after the full count
// when there is none. A value of nothing but white space counts as absent.
std::optional<std::string> ifd_ascii_value(std::span<const uint8_t> bytes, TiffByteOrder order, const IfdEntry& entry) {
  if (entry.field_type != 2 || entry.count < 1 || entry.count > kExifMaxAsciiCount) return std::nullopt;
  const auto raw = formats::ifd_value_bytes(bytes, order, entry.count, entry.value_offset);
  if (!raw) return std::nullopt;
  const auto zero = std::find(raw->begin(), raw->end(), 0);
  const std::string text =
      trim_white(utf8_lossy(std::string_view(reinterpret_cast<const char*>(raw->data()), static_cast<size_t>(zero - raw->begin()))));
  if (text.empty()) return std::nullopt;
  return text;
}

// The whole table lies inside the bytes, so each value field does too.
std::optional<uint32_t> ifd_offset_value(std::span<const uint8_t> bytes, TiffByteOrder order, const IfdEntry& entry) {
  // Types 4 and 3 are the TIFF LONG and SHORT, read straight from the entry's value field.
  if (entry.field_type == 4) return formats::tiff_u32(bytes, order, entry.value_offset);
  if (entry.field_type == 3) return formats::tiff_u16(bytes, order, entry.value_offset);
  return std::nullopt;
}

}  // namespace

std::optional<ExifSummary> parse_tiff_metadata(std::span<const uint8_t> bytes, uint64_t base) {
  const auto header = formats::tiff_byte_order(bytes);
  if (!header) return std::nullopt;
  const TiffByteOrder order = *header;
  const uint32_t first_at = formats::tiff_u32(bytes, order, 4);
  auto first = walk_ifd(bytes, order, first_at);
  if (!first) return std::nullopt;
  ExifSummary s;
  std::optional<uint32_t> exif_at;
  // When a tag repeats, the later entry wins, even if its value cannot be read and clears the
  // earlier one.
  for (const IfdEntry& e : first->entries) {
    switch (e.tag) {
      case 271: s.make = ifd_ascii_value(bytes, order, e); break;
      case 272: s.model = ifd_ascii_value(bytes, order, e); break;
      case 306: s.date_time = ifd_ascii_value(bytes, order, e); break;
      case 34665: exif_at = ifd_offset_value(bytes, order, e); break;
      default: break;
    }
  }
  if (exif_at) {
    if (auto exif = walk_ifd(bytes, order, *exif_at)) {
      std::optional<std::string> original, digitized;
      for (const IfdEntry& e : exif->entries) {
        if (e.tag == 36867) original = ifd_ascii_value(bytes, order, e);
        if (e.tag == 36868) digitized = ifd_ascii_value(bytes, order, e);
      }
      // The digitized date is used only when the original one is absent, blank or unreadable.
      s.date_taken = original ? original : digitized;
    }
  }
  // Only one link of the chain is followed, and a link back to the first directory is ignored, so
  // a circular chain cannot loop.
  if (first->next != 0 && first->next != first_at) {
    if (auto second = walk_ifd(bytes, order, first->next)) {
      std::optional<uint32_t> offset, length;
      for (const IfdEntry& e : second->entries) {
        if (e.tag == 513) offset = ifd_offset_value(bytes, order, e);
        if (e.tag == 514) length = ifd_offset_value(bytes, order, e);
      }
      // The 64-bit sum cannot wrap, and a length above 3 keeps the three signature reads inside
      // the bytes. An offset of 500 with base 12 is reported as 512.
      if (offset && length && *length > 3 && uint64_t{*offset} + *length <= bytes.size() && bytes[*offset] == 0xFF &&
          bytes[*offset + 1] == 0xD8 && bytes[*offset + 2] == 0xFF) {
        s.thumbnail = std::pair{base + *offset, uint64_t{*length}};
      }
    }
  }
  return s;
}

std::optional<ExifSummary> exif_from_jpeg(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
  uint64_t pos = 2;
  // Fill bytes use up steps too, so a long run of 0xFF also ends the walk.
  for (int step = 0; step < kExifMaxJpegSteps; ++step) {
    if (pos >= bytes.size() || bytes[pos] != 0xFF) return std::nullopt;
    if (pos + 1 >= bytes.size()) return std::nullopt;
    const uint8_t code = bytes[pos + 1];
    if (code == 0xFF) {
      ++pos;
      continue;
    }
    // At the end of the image or the start of the scan data the search for metadata segments is
    // over.
    if (code == 0xD9 || code == 0xDA) return std::nullopt;
    if (pos + 4 > bytes.size()) return std::nullopt;
    const uint16_t len = static_cast<uint16_t>((bytes[pos + 2] << 8) | bytes[pos + 3]);
    if (len < 2) return std::nullopt;
    // len counts its own two bytes but not the marker: a segment at 2 with len 100 ends at 104.
    // The end is clamped, so a segment cut off by the buffer can still be parsed.
    const uint64_t end = std::min<uint64_t>(pos + 2 + len, bytes.size());
    if (code == 0xE1 && pos + 10 <= bytes.size()) {
      static constexpr uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
      // The payload starts ten bytes in: marker 2, length 2, identifier 6. Other APP1 segments
      // fall through to the next one.
      if (std::equal(kExif, kExif + 6, bytes.begin() + static_cast<std::ptrdiff_t>(pos + 4)) && pos + 10 < end) {
        return parse_tiff_metadata(bytes.subspan(static_cast<size_t>(pos + 10), static_cast<size_t>(end - pos - 10)),
                                   pos + 10);
      }
    }
    pos = end;
  }
  return std::nullopt;
}

}  // namespace vl::carving
