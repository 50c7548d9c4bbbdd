/*
 * Turns the raw bytes of optical-disc names, labels, dates and descriptor tags into UTF-8 text,
 * Unix seconds and checked tag numbers. Length-prefixed or padded fields are cut to their used
 * part first, then decoded; 16-bit names of both disc formats meet in decode_utf16be_name, and
 * both date layouts end in unix_time_from_fields. Input that fails a check comes back as nullopt
 * or 0, so callers can tell it from a real value. Decoded text may still hold characters unfit for
 * a file name, which is why sanitize_optical_name is a separate last step. Apart from a constant
 * CRC table, nothing is kept between calls.
 */
#include <array>

#include "domain/bytes.h"
#include "domain/candidate_helpers.h"
#include "domain/text.h"
#include "fs/fat/dirent.h"
#include "fs/optical/optical.h"

namespace vl::fs::optical {

namespace {

std::string_view as_text(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Code points of a UTF-8 text that is known to be valid.
std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    // The lead byte alone gives the sequence length: C3 A9 has n = 2, and (0x03 << 6) | 0x29 gives
    // 0xE9.
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// The result is a view into the caller's buffer, so that buffer must outlive it; text of white
// space alone gives an empty view.
std::string_view trim_space(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> sanitize_optical_name(std::string_view text) {
  std::string s = replace_unsafe_name_chars(text);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  // This test follows the trimming, so a dot followed by spaces is refused as well.
  if (s.empty() || s == "." || s == "..") return std::nullopt;
  return s;
}

std::string decode_utf16be_name(std::span<const uint8_t> bytes) {
  size_t n = bytes.size() / 2;
  // Zeros are looked for in aligned pairs: 41 00 00 42 holds two characters and does not stop,
  // while 00 41 00 00 00 42 ends after the first. An odd last byte is ignored.
  for (size_t i = 0; i < n; ++i) {
    if (bytes[2 * i] == 0 && bytes[2 * i + 1] == 0) {
      n = i;
      break;
    }
  }
  return utf16be_bytes_to_utf8(bytes.first(2 * n));
}

std::string decode_osta_cs0(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  const uint8_t id = bytes[0];
  const auto rest = bytes.subspan(1);
  if (id == 8 || id == 254) {
    bool high = false;
    for (uint8_t b : rest) high |= b >= 0x80;
    // Some text stored as 8-bit characters is really UTF-8. C3 A9 is valid UTF-8 and is kept as
    // one character; a lone E9 is not, so it becomes U+00E9 below.
    if (high && is_valid_utf8(as_text(rest))) return std::string(as_text(rest));
    std::string out;
    for (uint8_t b : rest) append_utf8(out, b);
    return out;
  }
  if (id == 16 || id == 255) {
    std::string text = decode_utf16be_name(rest);
    const auto cps = code_points(text);
    bool all_low = true, high = false;
    for (uint32_t cp : cps) {
      all_low &= cp <= 0xFF;
      high |= cp >= 0x80;
    }
    // The same repair for UTF-8 bytes that were widened to 16 bits each: units 00C3 00A9 collapse
    // to C3 A9. One code point above 0xFF rules this out.
    if (all_low && high) {
      std::string raw;
      for (uint32_t cp : cps) raw.push_back(static_cast<char>(cp));
      if (is_valid_utf8(raw)) return raw;
    }
    return text;
  }
  return utf8_lossy(as_text(rest));
}

std::optional<std::string> decode_dstring(std::span<const uint8_t> field) {
  if (field.empty()) return std::nullopt;
  // The last byte of the field counts the used bytes, including the leading compression id. With
  // 32 bytes and a count of 6, the id and five bytes of text are decoded; a count of 32 would take
  // in the count byte itself.
  const size_t used = field.back();
  if (used == 0 || used >= field.size()) return std::nullopt;
  std::string s = decode_osta_cs0(field.first(used));
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> iso_identifier_text(std::span<const uint8_t> bytes) {
  std::string s;
  // Control bytes become underscores before the trim, so in practice just spaces are trimmed here.
  for (uint8_t b : bytes) s.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '_');
  const std::string_view t = trim_space(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> joliet_label_text(std::span<const uint8_t> bytes) {
  const std::string s = decode_utf16be_name(bytes);
  const std::string_view t = trim_space(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<int64_t> unix_time_from_fields(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                             int64_t second, int64_t offset_seconds) {
  // These ranges also make the casts to unsigned below lossless. Second 60 is let through and
  // rolls into the next minute.
  if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  const int64_t days =
      fat::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
}

std::optional<int64_t> udf_timestamp(std::span<const uint8_t> b) {
  if (b.size() < 12) return std::nullopt;
  const uint16_t tz_word = le16(b, 0);
  const unsigned type = tz_word >> 12;
  int64_t tz = tz_word & 0x0FFF;
  // Sign-extends the 12-bit zone, which is in minutes: 0xFC4 becomes 4036 - 4096 = -60, an offset
  // of -3600 seconds. Values beyond one day, such as -2047, count as no offset.
  if (tz & 0x800) tz -= 0x1000;
  const int64_t offset = type == 1 && tz >= -1440 && tz <= 1440 ? tz * 60 : 0;
  const auto year = static_cast<int16_t>(le16(b, 2));
  return unix_time_from_fields(year, b[4], b[5], b[6], b[7], b[8], offset);
}

std::optional<int64_t> iso_short_date(std::span<const uint8_t> b) {
  if (b.size() < 7) return std::nullopt;
  bool all_zero = true;
  for (size_t i = 0; i < 7; ++i) all_zero &= b[i] == 0;
  if (all_zero) return std::nullopt;
  // The year byte counts from 1900 and the signed zone byte counts quarter hours, so 0xF4 is -12
  // and gives -10800 seconds.
  return unix_time_from_fields(1900 + int64_t{b[0]}, b[1], b[2], b[3], b[4], b[5],
                               int64_t{static_cast<int8_t>(b[6])} * 900);
}

uint16_t valid_tag_identifier(std::span<const uint8_t> b) {
  if (b.size() < 16) return 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < 16; ++i) {
    // Byte 4 holds the sum of the other fifteen modulo 256, so it is left out. A zeroed block
    // passes this sum, and the version check is what rejects it.
    if (i != 4) sum = static_cast<uint8_t>(sum + b[i]);
  }
  if (sum != b[4]) return 0;
  const uint16_t version = le16(b, 2);
  if (version != 2 && version != 3) return 0;
  return le16(b, 0);
}

bool check_descriptor_tag(std::span<const uint8_t> b, uint16_t identifier, std::optional<uint32_t> location) {
  const uint16_t id = valid_tag_identifier(b);
  if (id == 0 || id != identifier) return false;
  return !location || le32(b, 12) == *location;
}

uint16_t descriptor_crc(std::span<const uint8_t> bytes) {
  static const auto table = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i << 8);
      // Feeds one byte through polynomial 0x1021, high bit first; entry 1 shifts up to 0x8000 and
      // then becomes 0x1021. The table is built on the first call.
      for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
      t[i] = c;
    }
    return t;
  }();
  uint16_t crc = 0;
  for (uint8_t b : bytes) crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ b) & 0xFF]);
  return crc;
}

}  // namespace vl::fs::optical
