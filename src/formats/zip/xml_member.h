// The text checks of an XML member too long to hold whole, run on its text in pieces as the
// member is decoded: valid UTF-8 (or text marked as UTF-16), and one well-formed document.
// The ZIP structure check and the OOXML package check judge their long parts through it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "formats/xml/wellformed.h"
#include "formats/zip/parts.h"

namespace vl::formats::zip {

struct XmlMemberVerdict {
  bool text_ok = false;  // what member_text_ok says of the whole text
  // What check_xml_wellformed says of the whole text (nothing inside for a well-formed one;
  // the reason's offsets may differ), or nothing when the text could not be judged.
  std::optional<std::optional<std::string>> xml;
};

class XmlMemberStream {
 public:
  // `max_held`: see XmlWellformedStream.
  explicit XmlMemberStream(size_t max_held = xml::kXmlStreamMaxHeldBytes) : xml_(xml::kXmlStreamPieceBytes, max_held) {}
  XmlMemberStream(const XmlMemberStream&) = delete;
  XmlMemberStream& operator=(const XmlMemberStream&) = delete;

  // The next piece of the text, in order.
  void feed(std::span<const uint8_t> piece);
  // See XmlWellformedStream::on_read.
  void on_read(std::function<void(std::string_view)> read) { xml_.on_read(std::move(read)); }
  // After the last piece.
  XmlMemberVerdict finish();
  // A reader of a member's output (read_part_data, read_zip_parts) that feeds this stream,
  // which must outlive it.
  PartBytesReader reader() {
    return [this](std::span<const uint8_t> piece) { feed(piece); };
  }

 private:
  xml::XmlWellformedStream xml_;
  uint8_t start_[2] = {0, 0};  // the text's first two bytes, for its byte-order mark
  size_t seen_ = 0;            // bytes fed, up to 2
  bool utf8_ok_ = true;
  // The start of a UTF-8 sequence that the end of the last piece cut.
  uint8_t held_[4] = {0, 0, 0, 0};
  size_t held_size_ = 0;
};

}  // namespace vl::formats::zip
