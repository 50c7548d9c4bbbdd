/*
 * Splits XML into tokens that are views into the caller's buffer, so the buffer must outlive them.
 * Each call of next() starts at pos_ and moves it to the token's end; the first damage moves it to
 * the buffer's end, after which XmlEnd is all that comes. A start tag carries its attributes
 * unparsed, and parse_xml_attributes splits them when a reader asks. References stay encoded until
 * unescape_xml_text, which returns a string of its own.
 */
#include "formats/xml/tokenizer.h"

#include <algorithm>
#include <cstring>

#include "domain/text.h"
#include "formats/xml/scan.h"

namespace vl::formats::xml {
namespace {

std::string_view as_view(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

size_t find_from(std::string_view s, std::string_view what, size_t from) {
  if (from > s.size()) return std::string_view::npos;
  return s.find(what, from);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_xml_space(static_cast<uint8_t>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(static_cast<uint8_t>(s.back()))) s.remove_suffix(1);
  return s;
}

int digit_value(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character a reference name stands for, or nothing.
std::optional<uint32_t> decode_reference(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  if (name.empty() || name[0] != '#') return std::nullopt;
  name.remove_prefix(1);
  int base = 10;
  if (!name.empty() && (name[0] == 'x' || name[0] == 'X')) {
    base = 16;
    name.remove_prefix(1);
  }
  // A leading plus is accepted, so "#+65" decodes like "#65", to the letter A.
  if (!name.empty() && name[0] == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : name) {
    const int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checked after every digit, so that value cannot overflow however many digits follow.
    if (value > 0xFFFF'FFFFull) return std::nullopt;
  }
  // Surrogates and values above 0x10FFFF are no characters and have no valid UTF-8 form.
  if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

bool is_xml_space(uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0D || b == 0x20; }

bool is_xml_name_byte(uint8_t b) {
  // Every byte from 0x80 up counts as a name byte, so names outside ASCII pass without their UTF-8
  // being decoded or checked.
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
         b == ':' || b == '_' || b >= 0x80;
}

// An empty name passes, so a caller that needs one tests for that itself, as next() does for end
// tags.
bool is_xml_name(std::string_view bytes) {
  for (char c : bytes) {
    if (!is_xml_name_byte(static_cast<uint8_t>(c))) return false;
  }
  return true;
}

std::string_view xml_local_name(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

XmlTokenizer::XmlTokenizer(std::string_view buffer) : buf_(buffer) {
  if (buf_.size() >= 3 && buf_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

XmlTokenizer::XmlTokenizer(Bytes buffer) : XmlTokenizer(as_view(buffer)) {}

// Moving pos_ to the end makes this final, and complete_ is what tells damage from a buffer that
// simply ran out.
XmlToken XmlTokenizer::give_up() {
  pos_ = buf_.size();
  complete_ = false;
  return XmlEnd{};
}

XmlToken XmlTokenizer::next() {
  const size_t n = buf_.size();
  const size_t p = pos_;
  if (p >= n) return XmlEnd{};
  if (buf_[p] != '<') {
    // Text runs up to the next '<', which is left for the following call, or to the end of the
    // buffer.
    size_t q = buf_.find('<', p + 1);
    if (q == std::string_view::npos) q = n;
    pos_ = q;
    return XmlText{p, q, buf_.substr(p, q - p)};
  }
  const std::string_view at = buf_.substr(p);
  // Searches from behind the opening mark, so that the mark's own characters cannot serve as the
  // terminator. A missing terminator gives up on the rest.
  auto other = [&](std::string_view terminator, size_t from, bool cdata) -> XmlToken {
    const size_t q = find_from(buf_, terminator, from);
    if (q == std::string_view::npos) return give_up();
    pos_ = q + terminator.size();
    XmlOther o{p, pos_, std::nullopt};
    if (cdata) o.content = buf_.substr(from, q - from);
    return o;
  };
  // The longer openings must be tried before "<!", or a comment or CDATA section would end at the
  // first '>' inside it.
  if (at.starts_with("<!--")) return other("-->", p + 4, false);
  if (at.starts_with("<![CDATA[")) return other("]]>", p + 9, true);
  if (at.starts_with("<?")) return other("?>", p + 2, false);
  if (at.starts_with("<!")) return other(">", p + 2, false);

  // The tag ends at the first `>` outside a quoted value, a value running to the next of its
  // own quote; a `<` outside one is damage.
  size_t q = p + 1;
  for (;;) {
    // In <a b="x>y"> the search stops at the quote at 5, jumps to its partner at 9 and accepts the
    // '>' at 10, not the one at 7.
    q = find_any(buf_, q, '"', '\'', '>', '<');
    if (q >= n || buf_[q] == '<') return give_up();
    if (buf_[q] == '>') break;
    const size_t close = find_any(buf_, q + 1, buf_[q]);
    if (close >= n) return give_up();
    q = close + 1;
  }
  std::string_view body = buf_.substr(p + 1, q - p - 1);
  if (body.empty()) return give_up();
  if (body[0] == '/') {
    const std::string_view name = trim(body.substr(1));
    // The name must fill the whole tag apart from surrounding space, so an end tag carrying
    // attributes is damage.
    if (name.empty() || !is_xml_name(name)) return give_up();
    pos_ = q + 1;
    return XmlEndTag{p, pos_, name};
  }
  bool self_closing = false;
  // The slash is taken off before the name is read: "br/" becomes "br". A body of just "/" was
  // already handled as an end tag without a name.
  if (body.back() == '/') {
    self_closing = true;
    body.remove_suffix(1);
  }
  size_t name_len = 0;
  while (name_len < body.size() && is_xml_name_byte(static_cast<uint8_t>(body[name_len]))) ++name_len;
  if (name_len == 0) return give_up();
  pos_ = q + 1;
  // What follows the name is not checked here, so a tag with malformed attributes is still handed
  // out.
  return XmlStartTag{p, pos_, body.substr(0, name_len), body.substr(name_len), self_closing};
}

// Stops at the first thing that is not name, equals sign and quoted value, and returns the
// attributes read before it. Duplicates are kept in order, and no more than kMaxXmlAttributes are
// returned.
std::vector<XmlAttribute> parse_xml_attributes(std::string_view rest) {
  std::vector<XmlAttribute> out;
  size_t i = 0;
  const size_t n = rest.size();
  auto skip_space = [&] {
    while (i < n && is_xml_space(static_cast<uint8_t>(rest[i]))) ++i;
  };
  while (i < n && out.size() < kMaxXmlAttributes) {
    skip_space();
    const size_t name_start = i;
    while (i < n && is_xml_name_byte(static_cast<uint8_t>(rest[i]))) ++i;
    if (i == name_start) break;
    const std::string_view name = rest.substr(name_start, i - name_start);
    skip_space();
    if (i >= n || rest[i] != '=') break;
    ++i;
    skip_space();
    // At least one byte must follow the opening quote, and the value may hold the other kind of
    // quote, since just the same one closes it.
    if (i + 1 >= n || (rest[i] != '"' && rest[i] != '\'')) break;
    const char quote = rest[i];
    const size_t close = rest.find(quote, i + 1);
    if (close == std::string_view::npos) break;
    out.push_back(XmlAttribute{name, rest.substr(i + 1, close - i - 1)});
    i = close + 1;
  }
  return out;
}

std::optional<std::string> find_xml_attribute(std::string_view rest, std::string_view name) {
  for (const XmlAttribute& a : parse_xml_attributes(rest)) {
    // The prefix is part of the comparison: asking for "id" does not find "r:id".
    if (a.name == name) return unescape_xml_text(a.value);
  }
  return std::nullopt;
}

std::string unescape_xml_text(std::string_view bytes) {
  std::string text = utf8_lossy(bytes);
  if (text.find('&') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t amp = text.find('&', i);
    if (amp == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    out.append(text, i, amp - i);
    // A name longer than the longest entity is no reference: look no further for its `;`,
    // so that a text of bare `&` costs one pass and not one pass per `&`.
    const size_t window = std::min(text.size() - amp - 1, kMaxEntityName + 1);
    const size_t found = std::string_view(text).substr(amp + 1, window).find(';');
    const size_t semi = found == std::string_view::npos ? std::string::npos : amp + 1 + found;
    if (semi == std::string::npos) {
      out.push_back('&');
      i = amp + 1;
      continue;
    }
    const std::string_view name(text.data() + amp + 1, semi - amp - 1);
    if (auto cp = decode_reference(name)) {
      // Decoded output is not scanned again: "&amp;lt;" becomes "&lt;" and stays so.
      append_utf8(out, *cp);
    } else {
      // An unknown or invalid reference is copied as it stands, with its '&' and ';'.
      out.append(text, amp, semi - amp + 1);
    }
    i = semi + 1;
  }
  return out;
}

std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    switch (c) {
      case '"': out += "&quot;"; continue;
      case '&': out += "&amp;"; continue;
      case '\'': out += "&apos;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '\t':
      case '\n':
      case '\r': out.push_back(static_cast<char>(c)); continue;
      default: break;
    }
    // Tab, line feed and carriage return were kept above; the remaining control characters have no
    // place in XML 1.0.
    if (c < 0x20) continue;
    // U+FFFE and U+FFFF: EF BF BE and EF BF BF.
    if (c == 0xEF && i + 2 < text.size() && static_cast<uint8_t>(text[i + 1]) == 0xBF &&
        (static_cast<uint8_t>(text[i + 2]) == 0xBE || static_cast<uint8_t>(text[i + 2]) == 0xBF)) {
      // Together with the loop's own increment this skips all three bytes of the character.
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Advances the caller's tokenizer past the element, so repeated calls visit one matching element
// after another. finished is also set when the tokenizer gave up, which complete() tells apart.
ElementRelId next_element_rel_id(XmlTokenizer& t, std::string_view local_name) {
  for (;;) {
    XmlToken tok = t.next();
    if (std::holds_alternative<XmlEnd>(tok)) return ElementRelId{true, std::nullopt};
    const auto* start = std::get_if<XmlStartTag>(&tok);
    if (!start || xml_local_name(start->name) != local_name) continue;
    for (const XmlAttribute& a : parse_xml_attributes(start->rest)) {
      // The colon is required, so a plain "id" is passed over, while the prefix itself may be
      // anything.
      if (a.name.find(':') != std::string_view::npos && xml_local_name(a.name) == "id") {
        return ElementRelId{false, unescape_xml_text(a.value)};
      }
    }
    return ElementRelId{false, std::nullopt};
  }
}

}  // namespace vl::formats::xml
