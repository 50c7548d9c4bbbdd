/*
 * Turns raw metadata found inside carved files into clean text, dates and file names. Bytes are
 * first decoded to UTF-8 from UTF-16, ID3 text or XML, and are then trimmed as code points, so
 * multi-byte characters are not cut apart. Dates come out in one fixed digit layout, whether they
 * were read from text or from Unix seconds. The functions share no state, and most of them answer
 * with an empty optional when nothing usable remains.
 */
#include "carving/text_rules.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "domain/text.h"

namespace vl::carving {

// Repeats short reads until the range is full. An error or a zero-byte read ends the loop, so the
// result may be shorter than requested and callers that need it all must compare its size. The
// whole buffer is allocated up front, so max also bounds the memory.
std::vector<uint8_t> read_span(const BlockSource& source, uint64_t pos, uint64_t max) {
  const uint64_t len = source.len();
  const uint64_t left = pos < len ? len - pos : 0;
  std::vector<uint8_t> out(std::min(max, left), 0);
  size_t filled = 0;
  while (filled < out.size()) {
    auto got = source.read_at(pos + filled, std::span<uint8_t>(out).subspan(filled));
    if (!got || *got == 0) break;
    filled += *got;
  }
  out.resize(filled);
  return out;
}

bool is_unicode_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Code points of valid UTF-8 (callers pass text through utf8_lossy first).
std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    // The lead byte alone gives the sequence length: E2 82 AC is three bytes and yields 20AC.
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text is taken as a single byte, so the loop below
    // cannot read past it.
    if (i + static_cast<size_t>(n) > s.size()) n = 1;
    uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + static_cast<size_t>(k)]) & 0x3Fu);
    out.push_back(cp);
    i += static_cast<size_t>(n);
  }
  return out;
}

std::string to_utf8(std::span<const uint32_t> cps) {
  std::string out;
  for (uint32_t cp : cps) append_utf8(out, cp);
  return out;
}

std::string trim_white(std::string_view text) {
  auto cps = code_points(utf8_lossy(text));
  size_t b = 0;
  size_t e = cps.size();
  while (b < e && is_unicode_white_space(cps[b])) ++b;
  while (e > b && is_unicode_white_space(cps[e - 1])) --e;
  return to_utf8(std::span<const uint32_t>(cps).subspan(b, e - b));
}

bool is_dropped(uint32_t c) {
  // Must come first: tab, line breaks and 85 fall in the control ranges below, but they have to
  // separate words rather than vanish.
  if (is_unicode_white_space(c)) return false;
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Characters that Windows does not allow in file names.
bool is_forbidden(uint32_t c) {
  return c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' || c == '|';
}

// Maximal runs of ASCII digits; nothing when one does not fit 32 bits.
std::optional<std::vector<uint32_t>> digit_runs(std::string_view text) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + j, v);
    // One oversized run, such as 4294967296, rejects the whole text, not just that number.
    if (ec != std::errc() || ptr != text.data() + j) return std::nullopt;
    out.push_back(v);
    i = j;
  }
  return out;
}

std::string date_text(int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02u_%02u%02u%02u", static_cast<long long>(y), mo, d, h, mi, s);
  return buf;
}

}  // namespace

// Takes the first six numbers as year, month, day, hour, minute and second, whatever separates
// them: 2021-05-06T07:08:09Z becomes 20210506_070809. Undivided digits such as 20210506 form a
// single number and are refused. Missing time parts count as zero.
std::optional<std::string> parse_metadata_date(std::string_view text) {
  auto nums = digit_runs(text);
  if (!nums || nums->size() < 3) return std::nullopt;
  auto at = [&](size_t i) { return i < nums->size() ? (*nums)[i] : 0u; };
  const uint32_t y = at(0), mo = at(1), d = at(2), h = at(3), mi = at(4), s = at(5);
  // Second 60 is let through for leap seconds.
  if (y < 1900 || y > 2200 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
    return std::nullopt;
  }
  return date_text(y, mo, d, h, mi, s);
}

std::optional<std::string> format_unix_date(int64_t seconds) {
  // Days since 1970-01-01 to a proleptic Gregorian date.
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  // Division rounds toward zero, so times before 1970 are moved to the previous day to keep rem
  // within 0 to 86399.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Counts days from 1 March of year 0, so a leap day falls at the end of its year, and splits
  // them into 400-year eras of 146097 days. For 1000000000 seconds, days is 11574 and rem 6400; z
  // is 731042, era 5, doe 557, yoe 1, doy 192 and mp 6, which gives 2001-09-09 and the text
  // 20010909_014640.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February of the next calendar year.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  if (y < 1990 || y > 2200) return std::nullopt;
  return date_text(y, static_cast<unsigned>(m), static_cast<unsigned>(d), static_cast<unsigned>(rem / 3600),
                   static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60));
}

// Collapses white space, replaces forbidden characters, trims, cuts to length and then adds the
// extension. With extension pdf, " a/b  c. " becomes "a_b c.pdf".
std::optional<std::string> finish_carved_name(std::string_view text, std::string_view extension) {
  std::vector<uint32_t> out;
  bool pending_space = false;
  for (uint32_t c : code_points(utf8_lossy(text))) {
    if (is_unicode_white_space(c)) {
      // A space is written only when another kept character follows, so none appears at either
      // end.
      pending_space = !out.empty();
      continue;
    }
    if (is_dropped(c)) continue;
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(is_forbidden(c) ? uint32_t{'_'} : c);
  }
  auto trim_dots_spaces = [&](bool front) {
    if (front) {
      size_t b = 0;
      while (b < out.size() && (out[b] == '.' || out[b] == ' ')) ++b;
      out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(b));
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  };
  trim_dots_spaces(true);
  if (out.size() > kCarvedNameMaxChars) out.resize(kCarvedNameMaxChars);
  // The cut may have left a dot or space at the end, so the back is trimmed again.
  trim_dots_spaces(false);
  if (out.empty() || std::all_of(out.begin(), out.end(), [](uint32_t c) { return c == '_'; })) return std::nullopt;

  std::string stem;
  for (uint32_t c : out) {
    if (c == '.') break;
    // Each non-ASCII character becomes one placeholder byte, so the size counts characters and the
    // stem cannot match a device name.
    stem.push_back(c < 0x80 ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c) : '\x80');
  }
  // Windows reserves these names even with an extension and in either case, so com1.old gets a
  // leading underscore.
  const bool reserved = stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" ||
                        (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
                         stem[3] >= '0' && stem[3] <= '9');
  std::string name = reserved ? "_" : "";
  name += to_utf8(out);
  name += '.';
  name += extension;
  return name;
}

// Decodes in a single pass, so &amp;lt; becomes &lt; and not a bare less-than sign. An unknown or
// malformed entity keeps its ampersand, and the text after it is copied as usual.
std::string unescape_xml_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    // Allows at most nine characters between & and the semicolon, so a stray ampersand does not
    // search the whole text.
    const size_t window_end = std::min(text.size(), i + 11);
    const size_t semi = text.substr(0, window_end).find(';', i + 1);
    std::optional<uint32_t> cp;
    if (semi != std::string_view::npos) {
      const std::string_view name = text.substr(i + 1, semi - i - 1);
      if (name == "lt") cp = '<';
      else if (name == "gt") cp = '>';
      else if (name == "amp") cp = '&';
      else if (name == "quot") cp = '"';
      else if (name == "apos") cp = '\'';
      else if (name.size() >= 2 && name[0] == '#') {
        std::string_view digits = name.substr(1);
        int radix = 10;
        if (digits[0] == 'x' || digits[0] == 'X') {
          radix = 16;
          digits = digits.substr(1);
        }
        if (!digits.empty() && digits[0] == '+') digits = digits.substr(1);
        uint32_t v = 0;
        if (!digits.empty()) {
          auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, radix);
          // The number must use up all digits and be a code point that UTF-8 can encode, which
          // excludes surrogates.
          if (ec == std::errc() && ptr == digits.data() + digits.size() && v <= 0x10FFFF &&
              !(v >= 0xD800 && v <= 0xDFFF)) {
            cp = v;
          }
        }
      }
    }
    if (cp) {
      append_utf8(out, *cp);
      i = semi;
    } else {
      out.push_back('&');
    }
  }
  return out;
}

// Scans tags without building a tree and returns the first non-empty value. Closing tags count
// toward kXmlMaxTags too, which bounds the work on damaged input.
std::optional<std::string> xml_element_text(std::string_view text, std::string_view local_name) {
  size_t pos = 0;
  for (size_t tags = 0; tags < kXmlMaxTags; ++tags) {
    const size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) return std::nullopt;
    pos = lt + 1;
    if (lt + 1 < text.size() && text[lt + 1] == '/') continue;
    size_t end = lt + 1;
    while (end < text.size() && text[end] != '/' && text[end] != '>' &&
           !is_unicode_white_space(static_cast<uint8_t>(text[end]))) {
      ++end;
    }
    std::string_view name = text.substr(lt + 1, end - lt - 1);
    // The namespace prefix is ignored, so dc:title matches title.
    const size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) name = name.substr(colon + 1);
    if (name != local_name) continue;
    const size_t gt = text.find('>', lt);
    if (gt == std::string_view::npos) return std::nullopt;
    if (text[gt - 1] == '/') continue;
    const size_t close = text.find("</", gt + 1);
    const std::string_view content =
        text.substr(gt + 1, close == std::string_view::npos ? std::string_view::npos : close - gt - 1);
    // Trimmed again after decoding, because an entity such as &#32; can itself produce white
    // space.
    std::string value = trim_white(unescape_xml_entities(trim_white(content)));
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// Looks only at the first element carrying this name attribute; a self-closing one has no text and
// gives nothing.
std::optional<std::string> hpf_meta_text(std::string_view text, std::string_view key) {
  const std::string attr = "name=\"" + std::string(key) + "\"";
  const size_t at = text.find(attr);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t gt = text.find('>', at + attr.size());
  if (gt == std::string_view::npos || text[gt - 1] == '/') return std::nullopt;
  const size_t lt = text.find('<', gt + 1);
  const std::string_view content =
      text.substr(gt + 1, lt == std::string_view::npos ? std::string_view::npos : lt - gt - 1);
  std::string value = unescape_xml_entities(trim_white(content));
  if (value.empty()) return std::nullopt;
  return value;
}

// Stops at the first zero unit and ignores an odd last byte.
std::string decode_utf16_text(std::span<const uint8_t> bytes, bool big_endian) {
  std::vector<uint16_t> units;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const uint16_t u = big_endian ? static_cast<uint16_t>((bytes[i] << 8) | bytes[i + 1])
                                  : static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return utf16_to_utf8(units);
}

// The first byte selects the encoding: 0 is Latin-1, whose bytes equal their code points, 1 is
// UTF-16 with a byte order mark, 2 is big-endian UTF-16 and 3 is UTF-8. Text ends at the first
// terminator, so later values in the same body are ignored.
std::optional<std::string> id3_text_value(std::span<const uint8_t> body) {
  if (body.empty()) return std::nullopt;
  const auto rest = body.subspan(1);
  std::string text;
  switch (body[0]) {
    case 0:
      for (uint8_t b : rest) {
        if (b == 0) break;
        append_utf8(text, b);
      }
      break;
    case 1: {
      if (rest.size() >= 2 && rest[0] == 0xFE && rest[1] == 0xFF) {
        text = decode_utf16_text(rest.subspan(2), true);
      } else if (rest.size() >= 2 && rest[0] == 0xFF && rest[1] == 0xFE) {
        text = decode_utf16_text(rest.subspan(2), false);
      } else {
        // Without a mark, little-endian is assumed.
        text = decode_utf16_text(rest, false);
      }
      break;
    }
    case 2: text = decode_utf16_text(rest, true); break;
    case 3: {
      auto end = std::find(rest.begin(), rest.end(), uint8_t{0});
      text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(rest.data()),
                                         static_cast<size_t>(end - rest.begin())));
      break;
    }
    default: return std::nullopt;
  }
  text = trim_white(text);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace vl::carving
