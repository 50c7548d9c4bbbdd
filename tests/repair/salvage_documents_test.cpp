// Document salvage on documents written by LibreOffice and openpyxl, sound and damaged the
// way files really break, judged by the readers people trust: xlrd and openpyxl give the
// reference cells, antiword the reference text of a DOC, python-docx the paragraphs of a
// DOCX; our new workbooks and documents must read back to the same values through openpyxl,
// python-docx and Python's csv module, pass `unzip -t`, and open in LibreOffice.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "domain/text.h"
#include "entry_support.h"
#include "ooxml_support.h"
#include "repair/entry.h"
#include "repair/salvage/doc.h"
#include "repair/salvage/docx.h"
#include "repair/salvage/salvage.h"
#include "repair/salvage/writer.h"
#include "repair/salvage/xlsx.h"
#include "repair_support.h"
#include "support/fixtures.h"
#include "support/sanitizer.h"

namespace vl::repair::salvage {
namespace {

namespace fs = std::filesystem;
using test::ByteVec;
using Lines = std::vector<std::string>;

::vl::test::ToolResult<fs::path> documents() {
  return ::vl::test::fixture_folder("make_salvage_documents.sh", "salvage_documents");
}

#define REQUIRE_DOCUMENTS(dir)                                                                    \
  const auto dir##_opt = documents();                                                             \
  ASSERT_TRUE(dir##_opt) << "salvage fixtures could not be made (LibreOffice, python3-openpyxl, " \
                            "python3-docx, python3-olefile)";                                     \
  const fs::path& dir = *dir##_opt

Lines command_lines(const std::string& cmd) {
  Lines out;
  const std::string all = ::vl::test::command_output(cmd);
  size_t start = 0;
  while (start < all.size()) {
    const size_t nl = all.find('\n', start);
    out.push_back(all.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

Lines oracle(const std::string& mode, const fs::path& file) {
  return command_lines("/usr/bin/python3 '" + std::string(VL_SOURCE_DIR) + "/tests/repair/salvage_oracle.py' " + mode +
                       " " + test::quoted(file) + " 2>&1");
}

struct Salvaged {
  SalvageResult result;
  std::map<std::string, fs::path> files;  // by suffix
};

Salvaged salvage_into(const fs::path& input, FileKind kind, const fs::path& dir) {
  Salvaged s;
  auto r = salvage_document(test::read_file(input), kind, CancelFlag());
  EXPECT_TRUE(r) << input << ": " << r.error().message;
  if (!r) return s;
  s.result = std::move(*r);
  for (const auto& o : s.result.outputs) {
    const fs::path p = dir / (input.stem().string() + o.suffix);
    auto bytes = output_bytes(o, s.result.summary.notes);
    EXPECT_TRUE(bytes) << o.suffix;
    if (bytes) test::write_file(p, *bytes);
    s.files[o.suffix] = p;
  }
  return s;
}

Lines renamed(Lines lines, const std::map<std::string, std::string>& names) {
  for (auto& l : lines) {
    const size_t tab = l.find('\t');
    if (auto it = names.find(l.substr(0, tab)); it != names.end()) l = it->second + l.substr(tab);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool has(const std::vector<std::string>& notes, const std::string& n) {
  return std::find(notes.begin(), notes.end(), n) != notes.end();
}

TEST(SalvageDocuments, WorkbookValuesMatchTheReferenceReaders) {
  REQUIRE_DOCUMENTS(dir);
  test::ScratchDir out;
  const struct {
    std::string file;
    FileKind kind;
    std::string reference_mode;
    bool date1904;
  } books[] = {
      {"values.xls", FileKind::Xls, "xls", false},
      {"values1904.xls", FileKind::Xls, "xls", true},
      {"values.xlsx", FileKind::Xlsx, "xlsx", false},
      {"py_values1904.xlsx", FileKind::Xlsx, "xlsx", true},
  };
  for (const auto& b : books) {
    SCOPED_TRACE(b.file);
    const Lines reference = oracle(b.reference_mode, dir / "sound" / b.file);
    ASSERT_GT(reference.size(), 1500u) << reference.front();
    const Salvaged s = salvage_into(dir / "sound" / b.file, b.kind, out.path());
    ASSERT_EQ(s.files.size(), 3u);
    EXPECT_EQ(oracle("xlsx", s.files.at(".values.xlsx")), reference);
    const SalvageSummary& sum = s.result.summary;
    EXPECT_EQ(sum.sheets, 2u);
    EXPECT_EQ(sum.cells, reference.size());
    EXPECT_EQ(sum.rows, 63u + 800u);
    EXPECT_EQ(sum.parts_lost, 0u);
    EXPECT_TRUE(has(sum.notes, "salvage.csv_formula_like_text_prefixed"));
    EXPECT_EQ(sum.notes.back(), "salvage.csv_formula_like_text_prefixed");
    // The CSV of the first sheet: one line per row, the guarded texts and the date text.
    const Lines csv = oracle("csv", s.files.at(".Data.csv"));
    ASSERT_EQ(csv.size(), 63u);
    EXPECT_EQ(csv[0], R"(["Name", "Amount", "Flag", "When", "Ratio"])");
    EXPECT_EQ(csv[61].substr(0, 55), R"(["'-minus text", "-2.5", "TRUE", "2023-03-15 12:00:00",)");
    EXPECT_EQ(csv[62].substr(0, 51), R"(["'@at text", "0.1", "FALSE", "1999-12-31 23:59:59")");
    EXPECT_TRUE(test::run_quiet("unzip -tq " + test::quoted(s.files.at(".values.xlsx"))));
  }
}

TEST(SalvageDocuments, DamagedWorkbooksGiveFaithfulValues) {
  REQUIRE_DOCUMENTS(dir);
  test::ScratchDir out;
  const Lines xls_ref = oracle("xls", dir / "sound" / "values.xls");
  const Lines xlsx_ref = oracle("xlsx", dir / "sound" / "values.xlsx");
  const struct {
    std::string file;
    FileKind kind;
    size_t at_least;  // cells of the sound workbook, in percent
    size_t foreign;   // cells read from records that straddle a foreign sector of the container
    std::vector<std::string> notes;
    std::map<std::string, std::string> names;
  } cases[] = {
      {"values_nocd.xlsx", FileKind::Xlsx, 100, 0, {}, {}},
      {"values_sheetcut.xlsx", FileKind::Xlsx, 80, 0, {"salvage.sheet_truncated_partial_rows"}, {}},
      {"values_noworkbook.xlsx", FileKind::Xlsx, 100, 0, {"salvage.workbook_part_missing_sheet_names_guessed"},
       {{"Sheet1", "Data"}, {"Sheet2", "Notes"}}},
      // Cut inside the first sheet, after the string table; the directory at the end is gone.
      // Every sector that is left is followed; values_fat and values_dir lost only their
      // allocation table or directory sector, and keep every cell.
      {"values_cut.xls", FileKind::Xls, 8, 0, {"salvage.stream_partial", "salvage.stream_rebuilt_from_records"}, {}},
      {"values_fat.xls", FileKind::Xls, 100, 0, {"salvage.stream_partial", "salvage.stream_rebuilt_from_records"}, {}},
      {"values_dir.xls", FileKind::Xls, 100, 0, {"salvage.stream_rebuilt_from_records"}, {}},
      // A zeroed sector in the string table: the strings after it are no one's (no cell gets
      // another's text); in a sheet's cells, or a cell record's length broken: the records are
      // read on after the damage.
      {"values_sstzero.xls", FileKind::Xls, 55, 0, {"salvage.shared_strings_partial"}, {}},
      {"values_cellzero.xls", FileKind::Xls, 95, 0, {"salvage.stream_partial"}, {}},
      {"values_celllength.xls", FileKind::Xls, 99, 0, {"salvage.stream_partial"}, {}},
      // The header and the workbook's globals wiped: the sheets are read from their records,
      // each string from where the table's index puts it; with the styles gone the 62 dates
      // are numbers.
      {"values_head.xls", FileKind::Xls, 75, 62,
       {"salvage.container_damaged_raw_scan", "salvage.shared_strings_partial", "salvage.styles_missing_dates_as_numbers"},
       {{"Sheet1", "Data"}, {"Sheet2", "Notes"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Lines& reference = c.kind == FileKind::Xls ? xls_ref : xlsx_ref;
    const Salvaged s = salvage_into(dir / "damaged" / c.file, c.kind, out.path());
    ASSERT_TRUE(s.files.contains(".values.xlsx"));
    const Lines got = renamed(oracle("xlsx", s.files.at(".values.xlsx")), c.names);
    const std::set<std::string> ref(reference.begin(), reference.end());
    EXPECT_LE(std::count_if(got.begin(), got.end(), [&](const std::string& l) { return !ref.contains(l); }),
              static_cast<std::ptrdiff_t>(c.foreign));
    EXPECT_GE(got.size() * 100, reference.size() * c.at_least) << got.size() << " of " << reference.size();
    EXPECT_EQ(s.result.summary.cells, got.size());
    for (const auto& n : c.notes) EXPECT_TRUE(has(s.result.summary.notes, n)) << n;
  }
}

Lines antiword_paragraphs(const fs::path& doc) {
  Lines out;
  for (auto& l : command_lines("antiword -w 0 " + test::quoted(doc))) {
    if (l.find_first_not_of(" \t") != std::string::npos) out.push_back(l);
  }
  return out;
}

Lines nonblank(const std::vector<std::string>& paragraphs) {
  Lines out;
  for (const auto& p : paragraphs) {
    if (p.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(p);
  }
  return out;
}

Lines docx_paragraphs(const fs::path& docx) {
  Lines out;
  for (const auto& l : oracle("docx", docx)) {
    if (l != "\"\"") out.push_back(l);
  }
  return out;
}

TEST(SalvageDocuments, DocumentTextMatchesTheReferenceReaders) {
  REQUIRE_DOCUMENTS(dir);
  ASSERT_TRUE(test::have_tool("antiword")) << "antiword is not installed";
  test::ScratchDir out;
  // DOC: the paragraphs antiword reads.
  const Lines reference = antiword_paragraphs(dir / "sound" / "text.doc");
  ASSERT_GT(reference.size(), 80u);
  const Salvaged doc = salvage_into(dir / "sound" / "text.doc", FileKind::Doc, out.path());
  ASSERT_EQ(doc.files.size(), 2u);
  const std::string txt = [&] {
    const ByteVec b = test::read_file(doc.files.at(".text.txt"));
    return std::string(b.begin(), b.end());
  }();
  Lines ours;
  for (const auto& l : command_lines("tail -c +4 " + test::quoted(doc.files.at(".text.txt")) + " | tr -d '\\r'")) {
    if (l.find_first_not_of(" \t") != std::string::npos) ours.push_back(l);
  }
  EXPECT_EQ(ours, reference);
  EXPECT_TRUE(txt.starts_with("\xEF\xBB\xBF" "Harbour log of the northern cape\r\n"));
  EXPECT_EQ(doc.result.summary.notes, Lines{"salvage.text_only_formatting_images_lost"});
  EXPECT_EQ(doc.result.summary.paragraphs, doc.result.outputs[0].details.size() ? 84u : 0u);
  // The new DOCX reads back to the same paragraphs.
  const Lines doc_docx = docx_paragraphs(doc.files.at(".text.docx"));
  ASSERT_EQ(doc_docx.size(), reference.size());
  EXPECT_EQ(doc_docx[41], "\"Tabbed\\tcolumns\\tin one line\"");

  // DOCX: python-docx reads the input and our new document alike.
  const Salvaged docx = salvage_into(dir / "sound" / "text.docx", FileKind::Docx, out.path());
  ASSERT_EQ(docx.files.size(), 2u);
  EXPECT_EQ(docx_paragraphs(docx.files.at(".text.docx")), docx_paragraphs(dir / "sound" / "text.docx"));
  EXPECT_EQ(docx.result.summary.characters, doc.result.summary.characters);
  EXPECT_TRUE(test::run_quiet("unzip -tq " + test::quoted(docx.files.at(".text.docx"))));
}

TEST(SalvageDocuments, DamagedDocumentsGiveFaithfulText) {
  REQUIRE_DOCUMENTS(dir);
  test::ScratchDir out;
  const Lines reference = antiword_paragraphs(dir / "sound" / "text.doc");
  const struct {
    std::string file;
    FileKind kind;
    bool in_order;    // a prefix of the sound paragraphs
    size_t at_least;  // paragraphs (or text pieces) found
    std::vector<std::string> notes;
  } cases[] = {
      // Repetitive text deflates so well that half the compressed part holds only the start.
      {"text_cut.docx", FileKind::Docx, true, 2, {"salvage.document_truncated_partial_text"}},
      {"text_nocd.docx", FileKind::Docx, true, 83, {}},
      {"text_cut.doc", FileKind::Doc, false, 40, {}},
      {"text_fat.doc", FileKind::Doc, false, 40, {}},
      {"text_dir.doc", FileKind::Doc, false, 40, {}},  // the directory rebuilt from its other sectors
      {"text_pieces.doc", FileKind::Doc, false, 20, {"salvage.piece_table_unreadable_text_scan"}},
      {"text_head.doc", FileKind::Doc, false, 40, {"salvage.container_damaged_raw_scan"}},
      // The piece table still reads, but a sector of the text it points at is zeros.
      {"text_wiped.doc", FileKind::Doc, false, 60, {"salvage.stream_partial"}},
  };
  // The text is Latin: a character beyond ASCII that it does not hold is binary data (or 8-bit
  // text read two bytes at a time) passed off as text. The scan may keep the names of streams,
  // styles and fonts, which are real text of the file.
  auto characters = [](std::string_view text) {
    std::vector<std::string> chars;
    for (size_t i = 0; i < text.size();) {
      const size_t n = std::max<size_t>(1, utf8_sequence_length(text, i));
      chars.emplace_back(text.substr(i, n));
      i += n;
    }
    return chars;
  };
  std::set<std::string> known;
  for (const auto& p : reference)
    for (auto& ch : characters(p)) known.insert(std::move(ch));
  auto sound_docx = read_docx_paragraphs(test::read_file(dir / "sound" / "text.docx"), CancelFlag());
  ASSERT_TRUE(sound_docx);
  const Lines docx_reference = nonblank(sound_docx->paragraphs);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const ByteVec input = test::read_file(dir / "damaged" / c.file);
    auto r = salvage_document(input, c.kind, CancelFlag());
    ASSERT_TRUE(r) << r.error().message;
    Notes notes;
    const Lines got = nonblank(c.kind == FileKind::Docx ? read_docx_paragraphs(input, CancelFlag())->paragraphs
                                                        : salvage_doc_text(input, CancelFlag(), notes)->paragraphs);
    ASSERT_GE(got.size(), c.at_least);
    std::string foreign;
    for (const auto& g : got)
      for (const auto& ch : characters(g))
        if (ch.size() > 1 && !known.contains(ch) && foreign.size() < 64) foreign += ch;
    EXPECT_EQ(foreign, "");
    if (!c.in_order) {
      // A text scan may also keep runs of binary data that look like text: what counts is
      // that the document's paragraphs are found whole.
      const std::set<std::string> ref(reference.begin(), reference.end());
      EXPECT_GE(static_cast<size_t>(std::count_if(got.begin(), got.end(), [&](const std::string& g) { return ref.contains(g); })),
                c.at_least);
    }
    for (size_t i = 0; i < got.size() && c.in_order; ++i) {
      {
        // The last paragraph may stop where the damage begins.
        if (i + 1 < got.size()) {
          EXPECT_EQ(got[i], docx_reference[i]) << i;
        } else {
          EXPECT_TRUE(docx_reference[i].starts_with(got[i])) << got[i];
        }
      }
    }
    for (const auto& n : c.notes) EXPECT_TRUE(has(r->summary.notes, n)) << n;
  }
}

// The repair entry salvages what it cannot repair, writes the new files under the input's
// stem, and LibreOffice opens them.
TEST(SalvageDocuments, RepairEntryWritesFilesLibreOfficeOpens) {
  REQUIRE_DOCUMENTS(dir);
  ASSERT_TRUE(test::have_tool("soffice")) << "LibreOffice is not installed";
  test::ScratchDir out;
  std::vector<std::string> written;
  for (const char* f : {"values_fat.xls", "text_pieces.doc"}) {
    auto r = repair_file_core(dir / "damaged" / f, out.path(), test::repair_call());
    ASSERT_TRUE(r) << f << ": " << r.error().message;
    ASSERT_TRUE(r->salvage) << f;
    EXPECT_NE(std::find_if(r->actions.begin(), r->actions.end(),
                           [](const std::string& a) { return a.starts_with("salvage.mode:"); }),
              r->actions.end());
    for (const auto& o : r->outputs) {
      written.push_back(o.path);
      EXPECT_EQ(fs::file_size(o.path), o.size) << o.path;
    }
  }
  std::set<std::string> names;
  for (const auto& p : written) names.insert(fs::path(p).filename().string());
  // Both sheets of the workbook survive its lost allocation-table sector.
  EXPECT_EQ(names, (std::set<std::string>{"values_fat.values.xlsx", "values_fat.Data.csv", "values_fat.Notes.csv",
                                          "text_pieces.text.docx", "text_pieces.text.txt"}));
  auto inspect = inspect_file_core(dir / "damaged" / "values_dir.xls", CancelFlag());
  ASSERT_TRUE(inspect) << inspect.error().message;
  EXPECT_EQ(inspect->summary, "salvage_available");

  const fs::path pdf = out.path() / "pdf";
  const std::string cmd = "soffice -env:UserInstallation=file://" + (out.path() / "profile").string() +
                          " --headless --convert-to pdf --outdir " + test::quoted(pdf) + " " +
                          test::quoted(out.path() / "values_fat.values.xlsx") + " " +
                          test::quoted(out.path() / "text_pieces.text.docx");
  ASSERT_TRUE(test::run_quiet(cmd));
  EXPECT_GT(fs::file_size(pdf / "values_fat.values.pdf"), 1000u);
  EXPECT_GT(fs::file_size(pdf / "text_pieces.text.pdf"), 1000u);
}

// A workbook whose shared strings number a million and whose cells pass the cell cap, with
// cells at the far corner of the grid: the salvage stops at the cap and stays within memory.
TEST(SalvageDocuments, HugeWorkbookStaysWithinMemory) {
  std::string sst = "<sst count=\"900000000\" uniqueCount=\"900000000\">";
  for (int i = 0; i < 1'000'000; ++i) sst += "<si><t>s" + std::to_string(i) + "</t></si>";
  sst += "</sst>";
  auto sheet = [](int first_row, int rows) {
    std::string s = "<worksheet><sheetData>";
    for (int r = first_row; r < first_row + rows; ++r) {
      s += "<row r=\"" + std::to_string(r) + "\">";
      for (int c = 0; c < 21; ++c) s += "<c t=\"s\"><v>" + std::to_string((r * 21 + c) % 1'000'000) + "</v></c>";
      s += "</row>";
    }
    return s + "<row r=\"1048576\"><c r=\"XFD1048576\"><v>1</v></c></row></sheetData></worksheet>";
  };
  const ByteVec book = test::package({
      {"xl/workbook.xml", "<workbook><sheets><sheet name=\"A\"/><sheet name=\"B\"/></sheets></workbook>"},
      {"xl/sharedStrings.xml", sst},
      {"xl/worksheets/sheet1.xml", sheet(1, 50'000)},
      {"xl/worksheets/sheet2.xml", sheet(1, 50'000)},
  });
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = salvage_document(book, FileKind::Xlsx, CancelFlag());
    const bool ok = r && r->summary.cells == kMaxSalvageCells &&
                    std::find(r->summary.notes.begin(), r->summary.notes.end(), "salvage.cell_cap_reached") !=
                        r->summary.notes.end() &&
                    r->summary.sheets == 2;
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  if (!vl::test::kUnderAddressSanitizer) {
    EXPECT_LT(usage.ru_maxrss, 1'500'000) << "peak resident KiB";
  }
}

}  // namespace
}  // namespace vl::repair::salvage
