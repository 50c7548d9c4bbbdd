/*
 * Scans XML once from left to right and returns the first structural error, or nullopt when the
 * tags nest and close properly. A stack of open element names drives it: start tags push, closing
 * tags must match the top, and an empty stack means that text, CDATA or a further root is out of
 * place. Entities and the declaration's contents are not examined.
 */
#include "repair/xml_check.h"

#include <string_view>
#include <vector>

namespace vl::repair {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// A name is any run without delimiters, so UTF-8 names pass without being decoded.
bool is_name_char(char c) { return !is_space(c) && c != '>' && c != '/' && c != '=' && c != '<' && c != '"' && c != '\''; }

}  // namespace

std::optional<std::string> check_xml_wellformed(std::span<const uint8_t> bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  // The names are views into the input, not copies.
  std::vector<std::string_view> open;
  bool root_seen = false;
  bool root_closed = false;
  size_t i = 0;
  auto skip_to = [&](std::string_view end) -> bool {
    const size_t at = s.find(end, i);
    if (at == std::string_view::npos) return false;
    i = at + end.size();
    return true;
  };
  while (i < s.size()) {
    if (s[i] != '<') {
      if (open.empty() && !is_space(s[i])) return std::string("text outside the root element");
      const size_t next = s.find('<', i);
      i = next == std::string_view::npos ? s.size() : next;
      continue;
    }
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("<?")) {
      if (!skip_to("?>")) return std::string("unterminated processing instruction");
    } else if (rest.starts_with("<!--")) {
      // Steps over the opening first, so that the dashes of "<!-->" cannot also serve as the
      // comment's end.
      i += 4;
      if (!skip_to("-->")) return std::string("unterminated comment");
    } else if (rest.starts_with("<![CDATA[")) {
      if (open.empty()) return std::string("CDATA outside the root element");
      if (!skip_to("]]>")) return std::string("unterminated CDATA section");
    } else if (rest.starts_with("<!")) {
      // DOCTYPE, possibly with an internal subset in brackets.
      int brackets = 0;
      // A '>' inside the brackets does not end the declaration: in "<!DOCTYPE a [<!ELEMENT a
      // ANY>]>" the first is met with brackets at 1, the last with 0.
      ++i;
      for (; i < s.size(); ++i) {
        if (s[i] == '[') ++brackets;
        else if (s[i] == ']') --brackets;
        else if (s[i] == '>' && brackets <= 0) break;
      }
      if (i >= s.size()) return std::string("unterminated declaration");
      ++i;
    } else if (rest.starts_with("</")) {
      size_t j = i + 2;
      const size_t name_start = j;
      while (j < s.size() && is_name_char(s[j])) ++j;
      const std::string_view name = s.substr(name_start, j - name_start);
      while (j < s.size() && is_space(s[j])) ++j;
      if (j >= s.size() || s[j] != '>') return std::string("unterminated closing tag");
      if (open.empty() || open.back() != name) return std::string("unmatched closing tag");
      open.pop_back();
      if (open.empty()) root_closed = true;
      i = j + 1;
    } else {
      size_t j = i + 1;
      const size_t name_start = j;
      while (j < s.size() && is_name_char(s[j])) ++j;
      const std::string_view name = s.substr(name_start, j - name_start);
      if (name.empty()) return std::string("invalid element name");
      if (open.empty() && root_seen) return std::string("more than one root element");
      bool empty_element = false;
      for (;;) {
        while (j < s.size() && is_space(s[j])) ++j;
        if (j >= s.size()) return std::string("unterminated start tag");
        if (s[j] == '>') break;
        if (s[j] == '/') {
          if (j + 1 < s.size() && s[j + 1] == '>') {
            empty_element = true;
            ++j;
            break;
          }
          return std::string("invalid start tag");
        }
        const size_t attr_start = j;
        while (j < s.size() && is_name_char(s[j])) ++j;
        if (j == attr_start) return std::string("invalid attribute");
        while (j < s.size() && is_space(s[j])) ++j;
        if (j >= s.size() || s[j] != '=') return std::string("attribute without value");
        ++j;
        while (j < s.size() && is_space(s[j])) ++j;
        if (j >= s.size() || (s[j] != '"' && s[j] != '\'')) return std::string("unquoted attribute value");
        // Only the same kind of quote closes the value, so the other kind, '>' and '/' may occur
        // inside it.
        const size_t close = s.find(s[j], j + 1);
        if (close == std::string_view::npos) return std::string("unterminated attribute value");
        j = close + 1;
      }
      root_seen = true;
      if (!empty_element) {
        // Only elements that stay open count towards the depth; an empty element is never pushed.
        if (open.size() >= kMaxXmlDepth) return std::string("nesting too deep");
        open.push_back(name);
      } else if (open.empty()) {
        // A root such as "<a/>" has no closing tag, so it is marked closed here.
        root_closed = true;
      }
      i = j + 1;
    }
  }
  if (!root_seen) return std::string("no root element");
  if (!open.empty() || !root_closed) return std::string("unclosed element");
  return std::nullopt;
}

}  // namespace vl::repair
