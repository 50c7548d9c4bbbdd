// A tokenizer for damaged XML that never fails: it hands out tags, text and other markup as
// ranges of the caller's buffer and, at the first thing it cannot make sense of, gives up on
// the rest of the buffer, so everything before the damage is still read. Beside it the
// helpers every reader of package parts uses: attributes, references, escaping and the
// relationship id of an element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vl::formats::xml {

using Bytes = std::span<const uint8_t>;

inline constexpr size_t kMaxXmlAttributes = 256;
inline constexpr size_t kMaxEntityName = 12;

struct XmlStartTag {
  size_t start = 0, end = 0;
  std::string_view name;
  std::string_view rest;  // after the name up to the '>', without a final '/'
  bool self_closing = false;
};
struct XmlEndTag {
  size_t start = 0, end = 0;
  std::string_view name;  // whitespace trimmed
};
struct XmlText {
  size_t start = 0, end = 0;
  std::string_view text;  // raw, references not decoded
};
struct XmlOther {
  size_t start = 0, end = 0;
  std::optional<std::string_view> content;  // a CDATA section's content
};
struct XmlEnd {};

using XmlToken = std::variant<XmlStartTag, XmlEndTag, XmlText, XmlOther, XmlEnd>;

class XmlTokenizer {
 public:
  // Starts after a UTF-8 byte-order mark.
  explicit XmlTokenizer(std::string_view buffer);
  explicit XmlTokenizer(Bytes buffer);

  XmlToken next();
  // Cleared once the tokenizer gave up on the rest of the buffer.
  bool complete() const { return complete_; }
  size_t position() const { return pos_; }

 private:
  XmlToken give_up();
  std::string_view buf_;
  size_t pos_ = 0;
  bool complete_ = true;
};

inline XmlToken next_xml_token(XmlTokenizer& t) { return t.next(); }

struct XmlAttribute {
  std::string_view name;
  std::string_view value;  // quotes removed, references not decoded
};

bool is_xml_name_byte(uint8_t b);
bool is_xml_name(std::string_view bytes);
// The text after the last ':', or the whole name.
std::string_view xml_local_name(std::string_view name);
bool is_xml_space(uint8_t b);

std::vector<XmlAttribute> parse_xml_attributes(std::string_view rest);
// The first attribute of exactly that name, decoded.
std::optional<std::string> find_xml_attribute(std::string_view rest, std::string_view name);
// References decoded; invalid UTF-8 replaced. Never fails.
std::string unescape_xml_text(std::string_view bytes);
// Fit for attribute values and element content; characters XML cannot carry are dropped.
std::string escape_xml_text(std::string_view text);

// The relationship id (a prefixed "id" attribute) of the next element of that local name:
// finished, or the id (none when the element has no such attribute).
struct ElementRelId {
  bool finished = false;
  std::optional<std::string> id;
};
ElementRelId next_element_rel_id(XmlTokenizer& t, std::string_view local_name);

}  // namespace vl::formats::xml
