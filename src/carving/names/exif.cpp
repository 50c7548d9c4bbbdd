#include "carving/names/exif.h"

#include <algorithm>

#include "carving/text_rules.h"
#include "domain/bytes.h"
#include "domain/text.h"

namespace vl::carving {

namespace {

uint16_t u16(std::span<const uint8_t> b, uint64_t at, bool le) { return le ? le16(b, at) : be16(b, at); }
uint32_t u32(std::span<const uint8_t> b, uint64_t at, bool le) { return le ? le32(b, at) : be32(b, at); }

std::string trim_white(std::string_view text) {
  // Trim ASCII and Unicode white space at both ends of valid UTF-8.
  size_t begin = 0, end = text.size();
  auto decode_at = [&](size_t i, uint32_t& cp) -> size_t {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      cp = c;
      return 1;
    }
    const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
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
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    uint32_t cp = 0;
    decode_at(start, cp);
    if (!is_unicode_white_space(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::optional<Ifd> read_ifd(std::span<const uint8_t> bytes, bool le, uint64_t position) {
  if (position > bytes.size() || bytes.size() - position < 2) return std::nullopt;
  const uint16_t count = u16(bytes, position, le);
  if (count > kExifMaxIfdEntries) return std::nullopt;
  const uint64_t end = position + 2 + uint64_t{count} * 12;
  if (end > bytes.size()) return std::nullopt;
  Ifd ifd;
  ifd.entries.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    const uint64_t e = position + 2 + uint64_t{i} * 12;
    ifd.entries.push_back({u16(bytes, e, le), u16(bytes, e + 2, le), u32(bytes, e + 4, le), e + 8});
  }
  ifd.next = end + 4 <= bytes.size() ? u32(bytes, end, le) : 0;
  return ifd;
}

std::optional<std::string> ifd_ascii_value(std::span<const uint8_t> bytes, bool le, const IfdEntry& entry) {
  if (entry.type != 2 || entry.count < 1 || entry.count > kExifMaxAsciiCount) return std::nullopt;
  uint64_t at = entry.value_field;
  if (entry.count > 4) at = u32(bytes, entry.value_field, le);
  if (at > bytes.size() || bytes.size() - at < entry.count) return std::nullopt;
  const auto raw = bytes.subspan(static_cast<size_t>(at), entry.count);
  const auto zero = std::find(raw.begin(), raw.end(), 0);
  const std::string text =
      trim_white(utf8_lossy(std::string_view(reinterpret_cast<const char*>(raw.data()), static_cast<size_t>(zero - raw.begin()))));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<uint32_t> ifd_offset_value(std::span<const uint8_t> bytes, bool le, const IfdEntry& entry) {
  if (entry.type == 4) return u32(bytes, entry.value_field, le);
  if (entry.type == 3) return u16(bytes, entry.value_field, le);
  return std::nullopt;
}

std::optional<ExifSummary> parse_tiff_metadata(std::span<const uint8_t> bytes, uint64_t base) {
  if (bytes.size() < 4 || bytes[0] != bytes[1] || (bytes[0] != 0x49 && bytes[0] != 0x4D)) return std::nullopt;
  const bool le = bytes[0] == 0x49;
  if (u16(bytes, 2, le) != 42 || bytes.size() < 8) return std::nullopt;
  const uint32_t first_at = u32(bytes, 4, le);
  auto first = read_ifd(bytes, le, first_at);
  if (!first) return std::nullopt;
  ExifSummary s;
  std::optional<uint32_t> exif_at;
  for (const IfdEntry& e : first->entries) {
    switch (e.tag) {
      case 271: s.make = ifd_ascii_value(bytes, le, e); break;
      case 272: s.model = ifd_ascii_value(bytes, le, e); break;
      case 306: s.date_time = ifd_ascii_value(bytes, le, e); break;
      case 34665: exif_at = ifd_offset_value(bytes, le, e); break;
      default: break;
    }
  }
  if (exif_at) {
    if (auto exif = read_ifd(bytes, le, *exif_at)) {
      std::optional<std::string> original, digitized;
      for (const IfdEntry& e : exif->entries) {
        if (e.tag == 36867) original = ifd_ascii_value(bytes, le, e);
        if (e.tag == 36868) digitized = ifd_ascii_value(bytes, le, e);
      }
      s.date_taken = original ? original : digitized;
    }
  }
  if (first->next != 0 && first->next != first_at) {
    if (auto second = read_ifd(bytes, le, first->next)) {
      std::optional<uint32_t> offset, length;
      for (const IfdEntry& e : second->entries) {
        if (e.tag == 513) offset = ifd_offset_value(bytes, le, e);
        if (e.tag == 514) length = ifd_offset_value(bytes, le, e);
      }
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
  for (int step = 0; step < kExifMaxJpegSteps; ++step) {
    if (pos >= bytes.size() || bytes[pos] != 0xFF) return std::nullopt;
    if (pos + 1 >= bytes.size()) return std::nullopt;
    const uint8_t code = bytes[pos + 1];
    if (code == 0xFF) {
      ++pos;
      continue;
    }
    if (code == 0xD9 || code == 0xDA) return std::nullopt;
    if (pos + 4 > bytes.size()) return std::nullopt;
    const uint16_t len = static_cast<uint16_t>((bytes[pos + 2] << 8) | bytes[pos + 3]);
    if (len < 2) return std::nullopt;
    const uint64_t end = std::min<uint64_t>(pos + 2 + len, bytes.size());
    if (code == 0xE1 && pos + 10 <= bytes.size()) {
      static constexpr uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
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
