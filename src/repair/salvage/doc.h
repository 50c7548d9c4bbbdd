// Text of a damaged Word binary document: through its own piece table where the container,
// the file information block and the table stream allow, else by a scan for runs of text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "domain/error.h"
#include "formats/common.h"
#include "repair/salvage/cells.h"

namespace vl::repair::salvage {

inline constexpr uint64_t kMaxDocTextUnits = 16'777'216;
inline constexpr uint64_t kDocTextReserveUnits = 1'048'576;
inline constexpr uint64_t kMaxRawScan8Bytes = 33'554'432;

struct DocText {
  std::vector<std::string> paragraphs;
  uint64_t parts_lost = 0;
};

[[nodiscard]] Result<DocText> salvage_doc_text(formats::Bytes bytes, const CancelFlag& cancel, Notes& notes);
std::vector<std::string> word_text_to_paragraphs(std::span<const uint16_t> units);
std::vector<std::string> scan_raw_text(formats::Bytes bytes);
void append_utf16le_units(std::vector<uint16_t>& buffer, formats::Bytes bytes);
void append_cp1252_units(std::vector<uint16_t>& buffer, formats::Bytes bytes);

}  // namespace vl::repair::salvage
