/*
 * Checks the input size, runs the reader for the file kind and turns what it found into output
 * files with a summary. Spreadsheet kinds end in value_mode and document kinds in text_mode. One
 * SalvageResult is labelled with mode and engine id before reading, then moved into that helper,
 * which fills in counts, notes and outputs. A failed read, or one that finds no value or
 * character, returns an error instead of an empty result.
 */
#include "repair/salvage/salvage.h"

#include <memory>

#include <fmt/format.h>

#include "repair/salvage/doc.h"
#include "repair/salvage/docx.h"
#include "repair/salvage/writer.h"
#include "repair/salvage/xls.h"
#include "repair/salvage/xlsx.h"

namespace vl::repair::salvage {

using formats::Bytes;
using formats::check_input_size;

namespace {

[[nodiscard]] Result<SalvageResult> value_mode(SalvageResult r, Result<SpreadsheetSalvage> read) {
  if (!read) return std::unexpected(read.error());
  SalvageSummary& s = r.summary;
  // The reader's notes replace the list here, so the mode's own notes can only be added after
  // this.
  s.notes = std::move(read->notes);
  s.parts_lost = read->sheets_lost;
  std::vector<SalvagedSheet> kept;
  kept.reserve(read->sheets.size());
  for (auto& sheet : read->sheets) {
    // Sheets without cells are dropped but not added to parts_lost, which counts only what the
    // reader reported lost.
    if (!sheet.cells.empty()) kept.push_back(std::move(sheet));
  }
  if (kept.empty()) {
    return std::unexpected(DomainError(ErrorKind::InvalidData, "salvage.nothing_found: no readable cell values"));
  }
  s.sheets = kept.size();
  // The counts must be taken before the sheets are moved into the shared pointer for write_xlsx.
  for (const auto& sheet : kept) {
    s.rows += count_distinct_rows(sheet);
    s.cells += sheet.cells.size();
  }
  add_note(s.notes, "salvage.formulas_values_only");
  add_note(s.notes, "salvage.formatting_lost");
  VL_TRY(auto outputs, write_xlsx(std::make_shared<const std::vector<SalvagedSheet>>(std::move(kept))));
  r.outputs = std::move(outputs);
  return r;
}

[[nodiscard]] Result<SalvageResult> text_mode(SalvageResult r, std::vector<std::string> paragraphs) {
  SalvageSummary& s = r.summary;
  s.paragraphs = paragraphs.size();
  for (const auto& p : paragraphs) s.characters += count_scalars(p);
  // Characters decide, not paragraphs: three empty paragraphs give a paragraph count of 3 but 0
  // characters, and so an error.
  if (s.characters == 0) {
    return std::unexpected(DomainError(ErrorKind::InvalidData, "salvage.nothing_found: no readable text"));
  }
  add_note(s.notes, "salvage.text_only_formatting_images_lost");
  VL_TRY(auto docx, write_text_docx(paragraphs));
  const std::vector<std::string> details = {fmt::format("paragraphs:{}", s.paragraphs),
                                            fmt::format("characters:{}", s.characters)};
  r.outputs.push_back(SalvageOutput{".text.docx", std::move(docx), details, "text_docx", FileKind::Docx, nullptr});
  r.outputs.push_back(SalvageOutput{".text.txt", write_text_txt(paragraphs), details, "text_txt", FileKind::Txt, nullptr});
  return r;
}

}  // namespace

Result<SalvageResult> salvage_document(Bytes bytes, FileKind kind, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_input_size(bytes));
  SalvageResult r;
  switch (kind) {
    case FileKind::Xlsx:
      r.summary.mode = "xlsx_values";
      r.engine_id = "salvage.xlsx-values";
      return value_mode(std::move(r), salvage_xlsx(bytes, cancel));
    case FileKind::Xls:
      r.summary.mode = "xls_values";
      r.engine_id = "salvage.xls-biff8";
      return value_mode(std::move(r), salvage_xls_file(bytes, cancel));
    case FileKind::Docx: {
      r.summary.mode = "docx_text";
      r.engine_id = "salvage.docx-text";
      VL_TRY(auto read, read_docx_paragraphs(bytes, cancel));
      r.summary.notes = std::move(read.notes);
      r.summary.parts_lost = read.parts_lost;
      return text_mode(std::move(r), std::move(read.paragraphs));
    }
    case FileKind::Doc: {
      r.summary.mode = "doc_text";
      r.engine_id = "salvage.doc-text";
      // This reader writes its notes straight into the summary, unlike the DOCX one, whose notes
      // are moved over afterwards.
      VL_TRY(auto read, salvage_doc_text(bytes, cancel, r.summary.notes));
      r.summary.parts_lost = read.parts_lost;
      return text_mode(std::move(r), std::move(read.paragraphs));
    }
    default:
      return std::unexpected(DomainError(ErrorKind::NotSupported, "salvage mode is available for XLSX/XLS/DOCX/DOC only"));
  }
}

}  // namespace vl::repair::salvage
