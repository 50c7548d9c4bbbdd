/*
 * Decodes a directory entry set from raw bytes that may hold anything, so a structural check that
 * fails yields nothing. A checksum that does not match is only recorded and left to the caller;
 * the deep scan demands a match. The parser gets its times and checksum from the other functions
 * here, and a deleted set passes the same checks with bit 7 of its types clear.
 */
#include "fs/exfat/entryset.h"

#include <vector>

#include "domain/bytes.h"
#include "domain/text.h"

namespace vl::fs::exfat {

namespace {

// Days from 1970-01-01 to the first of month m of year y (proleptic Gregorian).
int64_t days_to_month(int64_t y, unsigned m) {
  // Years start in March here, so a leap day falls last: January 1970 counts as month 10 of 1969,
  // and the sum comes to 719468 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

uint16_t exfat_entry_set_checksum(std::span<const uint8_t> set, bool deleted) {
  uint16_t sum = 0;
  for (size_t i = 0; i < set.size(); ++i) {
    if (i == 2 || i == 3) continue;
    uint8_t b = set[i];
    // Deletion clears bit 7 without renewing the stored checksum, so the bit is put back: 0x05
    // counts as 0x85.
    if (deleted && i % kEntrySize == 0) b |= 0x80;
    sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
  }
  return sum;
}

std::optional<int64_t> decode_exfat_timestamp(uint32_t ts, uint8_t increment, uint8_t utc_offset) {
  if (ts == 0) return std::nullopt;
  const unsigned dsec = ts & 0x1F;
  const unsigned minute = (ts >> 5) & 0x3F;
  const unsigned hour = (ts >> 11) & 0x1F;
  const unsigned day = (ts >> 16) & 0x1F;
  const unsigned month = (ts >> 21) & 0x0F;
  const int64_t year = 1980 + (ts >> 25);
  if (month < 1 || month > 12 || day == 0 || hour > 23 || minute > 59 || 2 * dsec > 59) return std::nullopt;
  int64_t t = (days_to_month(year, month) + day - 1) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + 2 * dsec;
  // The increment is in 10 ms steps; only its whole second is kept.
  if (increment >= 100 && increment <= 199) t += 1;
  if (utc_offset & 0x80) {
    int steps = utc_offset & 0x7F;
    // Sign-extends 7 bits of quarter hours: 0xFC gives 124 - 128 = -4, so an hour is added to
    // reach UTC.
    if (steps & 0x40) steps -= 0x80;
    t -= int64_t{steps} * 900;
  }
  return t;
}

std::optional<ExfatEntrySet> parse_exfat_entry_set(std::span<const uint8_t> d) {
  if (d.size() < kEntrySize) return std::nullopt;
  const uint8_t type = d[0];
  if (type != 0x85 && type != 0x05) return std::nullopt;
  const bool deleted = type == 0x05;
  const uint8_t secondary = d[1];
  if (secondary < 2 || secondary > 18) return std::nullopt;
  const size_t set_bytes = (size_t{secondary} + 1) * kEntrySize;
  if (d.size() < set_bytes) return std::nullopt;
  if (d[32] != (deleted ? 0x40 : 0xC0)) return std::nullopt;
  const uint8_t name_len = d[35];
  if (name_len == 0) return std::nullopt;
  const size_t name_entries = (size_t{name_len} + 14) / 15;
  // One secondary is the stream entry, so the names must number fewer: 16 units need 2 name
  // entries and at least 3 secondaries.
  if (name_entries >= secondary) return std::nullopt;
  std::vector<uint16_t> units;
  for (size_t k = 0; k < name_entries; ++k) {
    const size_t at = 64 + k * kEntrySize;
    if (d[at] != (deleted ? 0x41 : 0xC1)) return std::nullopt;
    for (size_t u = 0; u < 15; ++u) units.push_back(le16(d, at + 2 + 2 * u));
  }
  units.resize(name_len);
  // Whatever follows the names must be a benign secondary entry in the same live or deleted state.
  for (size_t k = 2 + name_entries; k <= secondary; ++k) {
    const uint8_t t = d[k * kEntrySize];
    if ((t & 0x60) != 0x60 || ((t & 0x80) != 0) == deleted) return std::nullopt;
  }
  std::string name = utf16_to_utf8(units);
  if (name == "." || name == "..") return std::nullopt;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '<' || c == '>' || c == '|' ||
        c == '"') {
      return std::nullopt;
    }
  }
  ExfatEntrySet s;
  s.name = std::move(name);
  s.entry_count = uint64_t{secondary} + 1;
  s.attributes = le16(d, 4);
  s.created = decode_exfat_timestamp(le32(d, 8), d[20], d[22]);
  s.modified = decode_exfat_timestamp(le32(d, 12), d[21], d[23]);
  s.stream_flags = d[33];
  s.valid_data_length = le64(d, 40);
  s.first_cluster = le32(d, 52);
  s.data_length = le64(d, 56);
  s.deleted = deleted;
  s.checksum_ok = exfat_entry_set_checksum(d.first(set_bytes), deleted) == le16(d, 2);
  return s;
}

}  // namespace vl::fs::exfat
