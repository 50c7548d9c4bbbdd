/*
 * Reads UTF-8 one code point at a time to strip Unicode white space from both ends of a text.
 */
#include "domain/white_space.h"

#include <algorithm>

namespace vl {

bool is_unicode_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

uint32_t next_code_point(std::string_view s, size_t& i) {
  const auto lead = static_cast<uint8_t>(s[i]);
  const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  uint32_t c = n == 1 ? lead : n == 2 ? (lead & 0x1Fu) : n == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
  // The bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, the no-break space. A sequence cut short by
  // the end stops there without reading past it.
  for (size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3Fu);
  i = std::min(s.size(), i + n);
  return c;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  // begin starts at the size, meaning nothing found yet; all-blank text therefore returns empty.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (!is_unicode_white_space(next_code_point(s, i))) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

}  // namespace vl
