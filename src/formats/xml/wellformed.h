// Whether an XML part taken out of a package is one well-formed document (and, if not, why,
// in one line), and the mending of a part cut short: everything up to the last complete
// piece of markup is kept and the elements still open are closed. Both run over a strict
// pull parser of our own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vl::formats::xml {

// The most elements that may be open at once.
inline constexpr size_t kMaxXmlDepth = 10'000;

// Nothing for a well-formed document, else the reason ("no root element", "2 root elements",
// "syntax error: tag not closed: `>` not found before end of input at 3", ...).
std::optional<std::string> check_xml_wellformed(std::span<const uint8_t> bytes);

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

}  // namespace vl::formats::xml
