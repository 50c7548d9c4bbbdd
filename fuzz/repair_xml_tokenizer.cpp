// The tolerant XML tokenizer and its helpers, the well-formedness check and the closing of
// cut parts over arbitrary bytes.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "formats/xml/tokenizer.h"
#include "formats/xml/wellformed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vl::formats::xml::XmlTokenizer t(bytes);
  for (;;) {
    const auto tok = t.next();
    if (std::holds_alternative<vl::formats::xml::XmlEnd>(tok)) break;
    if (const auto* st = std::get_if<vl::formats::xml::XmlStartTag>(&tok)) {
      (void)vl::formats::xml::parse_xml_attributes(st->rest);
      (void)vl::formats::xml::find_xml_attribute(st->rest, "r:id");
    }
  }
  (void)vl::formats::xml::unescape_xml_text(text);
  (void)vl::formats::xml::escape_xml_text(text);
  vl::formats::xml::XmlTokenizer ids(bytes);
  while (!vl::formats::xml::next_element_rel_id(ids, "sheet").finished) {
  }
  const auto whole = vl::formats::xml::check_xml_wellformed(bytes);
  const bool malformed = whole.has_value();
  // The same text fed in pieces, of a size the input's first byte picks, to a check that
  // parses a piece or a byte at a time: a verdict it gives is the whole text's. One that
  // holds the whole text until the end parses it at once, and gives the very same reason.
  if (size > 0) {
    const size_t piece = 1 + data[0] % 61;
    const bool per_byte = data[0] & 0x80;
    vl::formats::xml::XmlWellformedStream stream(per_byte ? 1 : vl::formats::xml::kXmlStreamPieceBytes);
    for (size_t at = 0; at < size; at += piece) stream.feed(bytes.subspan(at, std::min(piece, size - at)));
    const auto verdict = stream.finish();
    if (verdict && verdict->has_value() != malformed) __builtin_trap();
    if (!per_byte && size < vl::formats::xml::kXmlStreamPieceBytes && (!verdict || *verdict != whole)) __builtin_trap();
  }
  if (auto closed = vl::formats::xml::close_truncated_xml(bytes)) {
    if (vl::formats::xml::check_xml_wellformed(closed->bytes)) __builtin_trap();
  }
  return 0;
}
