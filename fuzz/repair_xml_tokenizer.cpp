// The tolerant XML tokenizer and its helpers, the well-formedness check and the closing of
// cut parts over arbitrary bytes.
#include <cstdint>
#include <string_view>

#include "repair/xml/tokenizer.h"
#include "repair/xml/wellformed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vl::repair::xml::XmlTokenizer t(bytes);
  for (;;) {
    const auto tok = t.next();
    if (std::holds_alternative<vl::repair::xml::XmlEnd>(tok)) break;
    if (const auto* st = std::get_if<vl::repair::xml::XmlStartTag>(&tok)) {
      (void)vl::repair::xml::parse_xml_attributes(st->rest);
      (void)vl::repair::xml::find_xml_attribute(st->rest, "r:id");
    }
  }
  (void)vl::repair::xml::unescape_xml_text(text);
  (void)vl::repair::xml::escape_xml_text(text);
  vl::repair::xml::XmlTokenizer ids(bytes);
  while (!vl::repair::xml::next_element_rel_id(ids, "sheet").finished) {
  }
  (void)vl::repair::xml::check_xml_wellformed(bytes);
  if (auto closed = vl::repair::xml::close_truncated_xml(bytes)) {
    if (vl::repair::xml::check_xml_wellformed(closed->bytes)) __builtin_trap();
  }
  return 0;
}
