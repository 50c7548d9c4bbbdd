/*
 * Converts UTF-16 units or bytes to UTF-8, and checks or repairs text meant to be UTF-8 already.
 * Both byte orders are assembled into units by one template, then share utf16_to_utf8, which
 * encodes through append_utf8. is_valid_utf8 and utf8_lossy step through a string by
 * utf8_sequence_length, where 0 means no valid sequence starts at that byte: the first gives up,
 * the second substitutes U+FFFD.
 */
#include "domain/text.h"

#include <cstring>

namespace vl {

// Surrogates and values past 0x10FFFF are replaced first, so whatever is appended is valid UTF-8.
// 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf16_to_utf8(std::span<const uint16_t> units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      append_utf8(out, cp);
      ++i;
    } else {
      append_utf8(out, u);  // lone surrogates become U+FFFD
    }
  }
  return out;
}

namespace {
template <bool kLittle>
std::string decode_bytes(std::span<const uint8_t> bytes) {
  std::basic_string<uint16_t> units;
  units.reserve(bytes.size() / 2);
  // An odd last byte is dropped, as it makes no whole unit.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint16_t u = kLittle ? static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8))
                         : static_cast<uint16_t>((bytes[i] << 8) | bytes[i + 1]);
    units.push_back(u);
  }
  return utf16_to_utf8(std::span<const uint16_t>(units.data(), units.size()));
}
}  // namespace

std::string utf16le_bytes_to_utf8(std::span<const uint8_t> bytes) { return decode_bytes<true>(bytes); }
std::string utf16be_bytes_to_utf8(std::span<const uint8_t> bytes) { return decode_bytes<false>(bytes); }

// i must be below s.size(): the lead byte is read before any check.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((b0 & 0xE0) == 0xC0) { n = 2; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { n = 4; cp = b0 & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms: C0 80 decodes to 0, which one byte can hold.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, most of what names and texts hold, are passed eight bytes at a time.
    if (bytes.size() - i >= 8) {
      uint64_t word = 0;
      std::memcpy(&word, bytes.data() + i, 8);
      // The mask takes the top bit of each byte, so the test holds in either byte order.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Passing one byte only keeps a valid character that follows a broken sequence; a cut-off E2
      // 82 becomes two U+FFFD.
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace vl
