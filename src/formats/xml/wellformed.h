// Whether an XML part taken out of a package is one well-formed document (and, if not, why,
// in one line), and the mending of a part cut short: everything up to the last complete
// piece of markup is kept and the elements still open are closed. Both run over a strict
// pull parser of our own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::formats::xml {

// The most elements that may be open at once.
inline constexpr size_t kMaxXmlDepth = 10'000;

// Nothing for a well-formed document, else the reason ("no root element", "2 root elements",
// "syntax error: tag not closed: `>` not found before end of input at 3", ...).
std::optional<std::string> check_xml_wellformed(std::span<const uint8_t> bytes);

// The same check on a text given in pieces, in order, holding only what one piece of markup
// needs: for a part too long to hold whole. What is given is parsed once `piece_bytes` are
// held; a single piece of markup (a tag, a comment, ...) longer than `max_held` leaves the
// text unjudged.
inline constexpr size_t kXmlStreamPieceBytes = 1'048'576;
inline constexpr size_t kXmlStreamMaxHeldBytes = 16'777'216;

class XmlWellformedStream {
 public:
  explicit XmlWellformedStream(size_t piece_bytes = kXmlStreamPieceBytes, size_t max_held = kXmlStreamMaxHeldBytes);
  ~XmlWellformedStream();
  XmlWellformedStream(const XmlWellformedStream&) = delete;
  XmlWellformedStream& operator=(const XmlWellformedStream&) = delete;

  void feed(std::span<const uint8_t> bytes);
  // Given each run of the text as it is parsed, in order, ending where a piece of markup, a
  // reference or a text ends; together the runs are the whole text without a byte-order mark,
  // up to where the verdict became known.
  void on_read(std::function<void(std::string_view)> read);
  // After the last piece: the verdict check_xml_wellformed gives on the whole text (nothing
  // inside for a well-formed one; the reason's offsets may differ), or nothing at all when
  // the text could not be judged.
  std::optional<std::optional<std::string>> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Texts at least this long have their verdict remembered while a WellformedMemoScope lives.
inline constexpr size_t kWellformedMemoMinBytes = 65'536;
// The most verdicts one scope remembers.
inline constexpr size_t kWellformedMemoMaxEntries = 65'536;

// While one lives, on its thread, the verdict of check_xml_wellformed on each long text is
// remembered under the text's SHA-256, and the same text checked again (a part read from the
// input, then the same part in the copy written, by each of the checks that follow) is not
// parsed again.
class WellformedMemoScope {
 public:
  WellformedMemoScope();
  ~WellformedMemoScope();
  WellformedMemoScope(const WellformedMemoScope&) = delete;
  WellformedMemoScope& operator=(const WellformedMemoScope&) = delete;

  struct Memo;

 private:
  std::unique_ptr<Memo> memo_;
  Memo* previous_ = nullptr;
};

struct ClosedXml {
  std::vector<uint8_t> bytes;
  size_t closed = 0;  // end tags appended
};

// Nothing when the part is already well-formed or closing it does not give a well-formed
// document.
std::optional<ClosedXml> close_truncated_xml(std::span<const uint8_t> bytes);

// A part with damage somewhere inside (its checksum failed, or its data broke off where it
// was damaged): the damage may begin before the first fault a check can see, so only the
// elements that were complete before that fault are kept, and the elements still open
// around them are closed; nothing of an element the fault falls into is kept (no start tag,
// no attribute, no text). Nothing when the part has no fault or nothing whole comes before it.
std::optional<ClosedXml> close_before_fault(std::span<const uint8_t> bytes);

}  // namespace vl::formats::xml
