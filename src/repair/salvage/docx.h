// Text of a damaged DOCX, paragraph by paragraph, from its main document part as far as the
// part and its markup survive; and the two text outputs of the text modes: a minimal new DOCX
// package and a plain-text file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "domain/error.h"
#include "formats/common.h"
#include "repair/salvage/cells.h"

namespace vl::repair::salvage {

inline constexpr uint64_t kMaxDocxTextChars = 16'777'216;
inline constexpr uint64_t kMaxDocumentPartBytes = 268'435'456;
inline constexpr uint16_t kSalvageDosTime = 0;
inline constexpr uint16_t kSalvageDosDate = 0x5C21;

struct DocxText {
  std::vector<std::string> paragraphs;
  Notes notes;
  uint64_t parts_lost = 0;
};

[[nodiscard]] Result<DocxText> read_docx_paragraphs(formats::Bytes bytes, const CancelFlag& cancel);
[[nodiscard]] Result<std::vector<uint8_t>> write_text_docx(const std::vector<std::string>& paragraphs);
std::vector<uint8_t> write_text_txt(const std::vector<std::string>& paragraphs);

}  // namespace vl::repair::salvage
