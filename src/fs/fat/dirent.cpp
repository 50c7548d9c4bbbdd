#include "fs/fat/dirent.h"

#include "domain/bytes.h"
#include "domain/text.h"
#include "fs/fat/cp949.h"

namespace vl::fs::fat {

// Needs at least 32 bytes and checks nothing; the is_ functions judge the raw bytes.
FatDirEntry FatDirEntry::decode(std::span<const uint8_t> r) {
  FatDirEntry e;
  std::copy(r.begin(), r.begin() + 11, e.name.begin());
  e.attributes = r[11];
  e.case_flags = r[12];
  e.create_hundredths = r[13];
  e.create_time = le16(r, 14);
  e.create_date = le16(r, 16);
  e.cluster_high = le16(r, 20);
  e.modify_time = le16(r, 22);
  e.modify_date = le16(r, 24);
  e.cluster_low = le16(r, 26);
  e.size = le32(r, 28);
  return e;
}

namespace {

bool blank_ext(const std::array<uint8_t, 11>& n) { return n[8] == ' ' && n[9] == ' ' && n[10] == ' '; }

bool dot_name(std::span<const uint8_t> r, int dots) {
  for (int i = 0; i < 11; ++i) {
    const uint8_t want = i < dots ? '.' : ' ';
    if (r[static_cast<size_t>(i)] != want) return false;
  }
  return true;
}

// Bytes that never appear in a short name (besides those below 0x20).
bool forbidden_name_byte(uint8_t b) {
  return b == 0x22 || (b >= 0x2A && b <= 0x2C) || b == 0x2E || b == 0x2F || (b >= 0x3A && b <= 0x3F) ||
         (b >= 0x5B && b <= 0x5D) || b == 0x7C || b == 0x7F;
}

}  // namespace

bool FatDirEntry::is_dot() const { return dot_name(name, 1) && blank_ext(name); }
bool FatDirEntry::is_dotdot() const { return dot_name(name, 2) && blank_ext(name); }

// The zero type and cluster bytes are asked for as well, which makes a chance match on the
// attributes less likely.
bool is_lfn_entry(std::span<const uint8_t> r) {
  return (r[11] & 0x3F) == 0x0F && r[12] == 0 && r[26] == 0 && r[27] == 0;
}

bool is_valid_short_entry(std::span<const uint8_t> r) {
  const uint8_t attr = r[11];
  if ((attr & 0xC0) != 0 || (attr & 0x3F) == 0x0F) return false;
  // Must come before the byte tests, where a dot is forbidden. Dot entries have to be directories.
  if (dot_name(r, 1) || dot_name(r, 2)) return (attr & kAttrDirectory) != 0;
  const uint8_t b0 = r[0];
  // 0x05 is let through because it stands for a real 0xE5. 0xE5 itself passes too, so deleted
  // entries count as valid. A leading space is refused, while later ones are padding.
  if (b0 <= 0x04 || (b0 >= 0x06 && b0 <= 0x20) || forbidden_name_byte(b0)) return false;
  for (size_t i = 1; i < 11; ++i) {
    if (r[i] < 0x20 || forbidden_name_byte(r[i])) return false;
  }
  return true;
}

bool is_usable_short_entry(std::span<const uint8_t> r) {
  if (!is_valid_short_entry(r) || (r[11] & kAttrVolumeLabel) != 0) return false;
  return !dot_name(r, 1) && !dot_name(r, 2);
}

// The 13 UTF-16 units are split into 5, 6 and 2 around fields that older readers expect in place.
LfnPart LfnPart::decode(std::span<const uint8_t> r) {
  LfnPart p;
  p.ordinal = r[0];
  p.checksum = r[13];
  size_t k = 0;
  for (size_t at = 1; at < 11; at += 2) p.units[k++] = le16(r, at);
  for (size_t at = 14; at < 26; at += 2) p.units[k++] = le16(r, at);
  for (size_t at = 28; at < 32; at += 2) p.units[k++] = le16(r, at);
  return p;
}

uint8_t lfn_checksum(std::span<const uint8_t> n) {
  uint8_t s = 0;
  // Rotates the 8-bit sum right by one, then adds the next byte: a sum of 0x01 becomes 0x80 before
  // the addition.
  for (size_t i = 0; i < 11; ++i) s = static_cast<uint8_t>(((s & 1) << 7) + (s >> 1) + n[i]);
  return s;
}

void push_lfn_part(LfnAccumulator& a, const LfnPart& p) {
  const uint8_t o = p.ordinal;
  // Deleting overwrites the ordinal, so order and count can't be checked. Parts are grouped by
  // equal checksum alone, and a different checksum starts a new run.
  if (o == kDeletedMark) {
    if (a.parts.empty() || !a.deleted_mode || a.parts.front().checksum != p.checksum ||
        a.parts.size() >= kMaxLfnParts) {
      a.clear();
      a.deleted_mode = true;
    }
    a.parts.push_back(p);
    return;
  }
  const unsigned seq = o & 0x1F;
  if ((o & 0x80) != 0 || (o & 0x20) != 0 || seq < 1 || seq > 20) {
    a.clear();
    return;
  }
  // This bit marks the part that holds the end of the name, which comes first on disk and starts a
  // new run.
  if ((o & 0x40) != 0) {
    a.clear();
    a.parts.push_back(p);
    return;
  }
  // Live parts must count down without a gap under one checksum: 0x43, 0x02, 0x01 make a name of
  // three parts. Anything else drops the run.
  if (!a.parts.empty() && !a.deleted_mode && a.parts.front().checksum == p.checksum &&
      (a.parts.back().ordinal & 0x1F) == seq + 1) {
    a.parts.push_back(p);
    return;
  }
  a.clear();
}

std::optional<std::string> match_live_lfn(LfnAccumulator& a, const FatDirEntry& e) {
  std::optional<std::string> out;
  if (!a.deleted_mode && !a.parts.empty()) {
    const auto& first = a.parts.front();
    const uint8_t sum = lfn_checksum(e.name);
    // The first ordinal gives the number of parts, so a run that lacks some is refused even if its
    // checksums fit.
    bool ok = (first.ordinal & 0x40) != 0 && (first.ordinal & 0x1F) == a.parts.size() &&
              (a.parts.back().ordinal & 0x1F) == 1;
    for (const auto& p : a.parts) ok = ok && p.checksum == sum;
    if (ok) out = assemble_lfn_name(a.parts);
  }
  a.clear();
  return out;
}

std::optional<std::string> finish_lfn_for_deleted(LfnAccumulator& a, const FatDirEntry& e) {
  std::optional<std::string> out;
  if (!a.parts.empty()) {
    const auto& first = a.parts.front();
    bool ok = true;
    for (const auto& p : a.parts) ok = ok && p.checksum == first.checksum;
    ok = ok && (a.deleted_mode || ((first.ordinal & 0x40) != 0 && (first.ordinal & 0x1F) == a.parts.size()));
    if (ok) {
      std::array<uint8_t, 11> n = e.name;
      int found = -1;
      // Deletion overwrote the first byte of the short name, so the byte that yields the stored
      // checksum is searched for. The checksum can be undone step by step, so exactly one value
      // fits.
      for (int x = 0; x < 256; ++x) {
        n[0] = static_cast<uint8_t>(x);
        if (lfn_checksum(n) == first.checksum) {
          found = x;
          break;
        }
      }
      const auto b = static_cast<uint8_t>(found);
      // As some byte fits in any case, the proof is that it could begin a short name; if not, the
      // parts belong to another entry.
      if (found >= 0 && b != kDeletedMark && b != 0x20 && b >= 0x20 && !forbidden_name_byte(b)) {
        out = assemble_lfn_name(a.parts);
      }
    }
  }
  a.clear();
  return out;
}

std::optional<std::string> assemble_lfn_name(std::span<const LfnPart> parts) {
  if (parts.empty()) return std::nullopt;
  std::vector<uint16_t> units;
  units.reserve(parts.size() * 13);
  // Runs backwards because the parts are in disk order, with the end of the name at index 0.
  for (size_t k = parts.size(); k-- > 0;) {
    const bool last = k == 0;
    const auto& u = parts[k].units;
    bool terminated = false;
    for (size_t i = 0; i < 13; ++i) {
      if (terminated) {
        // After the terminator only 0xFFFF padding may follow. A name that fills its last part
        // exactly has neither.
        if (u[i] != 0xFFFF) return std::nullopt;
        continue;
      }
      if (u[i] == 0xFFFF) return std::nullopt;
      if (u[i] == 0) {
        if (!last) return std::nullopt;
        terminated = true;
        continue;
      }
      units.push_back(u[i]);
    }
  }
  std::string name = utf16_to_utf8(units);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // Refuses names with control characters, path separators or other characters that long names
  // can't hold.
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '<' || c == '>' ||
        c == '|') {
      return std::nullopt;
    }
  }
  return name;
}

std::optional<uint16_t> cp949_hangul(uint8_t lead, uint8_t trail) {
  if (lead < kCp949LeadFirst || lead > kCp949LeadLast || trail < kCp949TrailFirst || trail > kCp949TrailLast) {
    return std::nullopt;
  }
  const uint16_t v = kCp949Hangul[lead - kCp949LeadFirst][trail - kCp949TrailFirst];
  // A zero in the table marks a pair without a syllable.
  if (v == 0) return std::nullopt;
  return v;
}

std::string decode_cp949_name(std::span<const uint8_t> b, bool lower) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto escape = [&](uint8_t x) {
    out += "_x";
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 0xF]);
  };
  for (size_t i = 0; i < b.size(); ++i) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        escape(c);
      } else if (lower && c >= 'A' && c <= 'Z') {
        out.push_back(static_cast<char>(c + 32));
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    if (i + 1 < b.size()) {
      // A pair that decodes uses up two bytes; otherwise only this byte is escaped and the next is
      // looked at anew. A lone 0x81 becomes "_x81".
      if (auto h = cp949_hangul(c, b[i + 1])) {
        append_utf8(out, *h);
        ++i;
        continue;
      }
    }
    escape(c);
  }
  return out;
}

std::string format_short_name(const FatDirEntry& e, bool deleted) {
  std::array<uint8_t, 11> n = e.name;
  std::string first_underscore;
  if (deleted) {
    // The first character is lost on deletion, so a placeholder takes its place.
    n[0] = '_';
  } else if (n[0] == 0x05) {
    // A name that really begins with 0xE5 is stored with 0x05, as it would otherwise read as
    // deleted.
    n[0] = kDeletedMark;
  }
  size_t base_len = 8;
  while (base_len > 0 && n[base_len - 1] == ' ') --base_len;
  size_t ext_len = 3;
  while (ext_len > 0 && n[8 + ext_len - 1] == ' ') --ext_len;
  // Base and extension have their own lower-case bits: README and TXT with both set give
  // "readme.txt".
  std::string out = decode_cp949_name(std::span(n.data(), base_len), (e.case_flags & 0x08) != 0);
  if (ext_len > 0) {
    out.push_back('.');
    out += decode_cp949_name(std::span(n.data() + 8, ext_len), (e.case_flags & 0x10) != 0);
  }
  return out;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end. 1 January 1970 becomes year
  // 1969, day 306, and the result is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;  // day 0 of the month
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468 + static_cast<int64_t>(d) - 1;
}

// Returns seconds since 1970 with no time zone applied. Date 0x5A21 splits into 45, 1 and 1: 1
// January 2025.
std::optional<int64_t> decode_fat_datetime(uint16_t date, uint16_t time, uint8_t hundredths) {
  if (date == 0) return std::nullopt;
  const unsigned day = date & 0x1F;
  const unsigned month = (date >> 5) & 0x0F;
  const int64_t year = 1980 + (date >> 9);
  const unsigned dsec = time & 0x1F;
  const unsigned minute = (time >> 5) & 0x3F;
  const unsigned hour = time >> 11;
  if (month < 1 || month > 12 || day == 0 || dsec > 29 || minute > 59 || hour > 23) return std::nullopt;
  // Days are added to the first of the month, so a day past its end, such as 30 February, runs on
  // into the next month.
  int64_t t = days_from_civil(year, month, 1) * 86400 + int64_t{day - 1} * 86400;
  t += int64_t{hour} * 3600 + int64_t{minute} * 60 + 2 * int64_t{dsec};
  // Times are stored in steps of two seconds and this field adds the odd one: 10 steps and 150
  // hundredths give 21 seconds, with the fraction dropped.
  if (hundredths >= 100 && hundredths <= 199) t += 1;
  return t;
}

}  // namespace vl::fs::fat
