// Document salvage in pieces: the shared cell helpers, the damaged-package part reader, the
// DOCX text reader and the text outputs, the workbook and CSV writer, the DOC text paths and
// the BIFF record reader, on small inputs that show each rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "domain/bytes.h"
#include "domain/text.h"
#include "formats/zip/parts.h"
#include "ooxml_support.h"
#include "repair/salvage/cells.h"
#include "repair/salvage/doc.h"
#include "repair/salvage/docx.h"
#include "repair/salvage/salvage.h"
#include "repair/salvage/writer.h"
#include "repair/salvage/xls.h"
#include "repair/salvage/xlsx.h"
#include "storage/inflate.h"

namespace vl::repair::salvage {

namespace zip = formats::zip;
using formats::Bytes;

namespace {

using test::ByteVec;
using test::bytes_of;

// Bytes are copied one for one with no decoding, so expected strings must spell out UTF-8 and the
// byte order mark as escapes.
std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::map<std::string, std::string> package_parts(const std::vector<uint8_t>& zip) { return test::parts_of(zip); }

// Serial 60 is a day the calendar does not have, kept so that 61 falls on 1900-03-01. The fraction
// is time of day: 0.5 gives 12:00:00, and 0.9 of 24 hours is 21:36. 0.99999999 is under a
// millisecond short of midnight, so it rounds up into day 1 and shows no time. In the 1904 system
// 45000 stands for 45000 + 1462 = 46462 in the 1900 system, which is 2027-03-16. A serial past
// 9999-12-31, a negative one and NaN give no text.
TEST(SalvageCells, ExcelDates) {
  const struct {
    double serial;
    bool date1904;
    std::optional<std::string> text;
  } cases[] = {
      {0, false, "1899-12-31"},          {1, false, "1900-01-01"},
      {59, false, "1900-02-28"},         {60, false, "1900-02-29"},
      {61, false, "1900-03-01"},         {45000.5, false, "2023-03-15T12:00:00"},
      {0.99999999, false, "1900-01-01"}, {0, true, "1904-01-01"},
      {45000, true, "2027-03-16"},       {2958465.9, false, "9999-12-31T21:36:00"},
      {2958466, false, std::nullopt},    {-1, false, std::nullopt},
      {std::nan(""), false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(format_excel_date(c.serial, c.date1904), c.text) << c.serial;
}

// A code counts as a date when a date or time letter remains outside quotes, escapes and bracketed
// parts. The d in "[Red]", the quoted "days" and the escaped d do not count, while the
// elapsed-hours form "[h]" does. An m directly before a digit placeholder, as in "m0" or "m#", is
// no month or minute either.
TEST(SalvageCells, DateFormatCodes) {
  for (const char* yes : {"yyyy-mm-dd", "h:mm", "[h]:mm:ss", "mm:ss", "mmm", "d/m/yy;@", "[$-409]dd mmm"}) {
    EXPECT_TRUE(is_date_format(yes)) << yes;
  }
  for (const char* no : {"General", "0.00", "#,##0", "[Red]0.00", "\"days\" 0", "0;[Red]-0", "m0", "m#", "\\d0"}) {
    EXPECT_FALSE(is_date_format(no)) << no;
  }
}

// The returned flag means "go on reading", not "stored". A cell outside the grid is skipped with
// true, and false comes back once the cell cap is reached.
TEST(SalvageCells, SinkLimitsAndNotes) {
  SalvagedSheet sheet;
  Notes notes;
  uint64_t counter = 0;
  // Zero-based row 1,048,575 and column 16,383 are the last cell of the grid, so this one is kept
  // and the next two, one step past either edge, are not. Both skips share a single note.
  EXPECT_TRUE(accept_salvaged_cell(sheet, counter, {NumberValue{1}, 1'048'575, 16'383}, notes));
  EXPECT_TRUE(accept_salvaged_cell(sheet, counter, {NumberValue{1}, 1'048'576, 0}, notes));
  EXPECT_TRUE(accept_salvaged_cell(sheet, counter, {NumberValue{1}, 0, 16'384}, notes));
  EXPECT_EQ(sheet.cells.size(), 1u);
  EXPECT_EQ(notes, Notes{"salvage.cell_outside_excel_limits_skipped"});
  // Moving the counter to one below the cap leaves room for exactly one more cell: the next call
  // stores it, and the two after it are refused with one note between them.
  counter = kMaxSalvageCells - 1;
  EXPECT_TRUE(accept_salvaged_cell(sheet, counter, {NumberValue{2}, 3, 0}, notes));
  EXPECT_FALSE(accept_salvaged_cell(sheet, counter, {NumberValue{3}, 3, 1}, notes));
  EXPECT_FALSE(accept_salvaged_cell(sheet, counter, {NumberValue{4}, 3, 2}, notes));
  EXPECT_EQ(notes, (Notes{"salvage.cell_outside_excel_limits_skipped", "salvage.cell_cap_reached"}));
  EXPECT_TRUE(accept_nonblank_cell(counter, notes, 0, 0, TextValue{""}, sheet));  // blank text: dropped, reading goes on
  // Rows 3, 3 and 7 count as two: cells that share a row are counted once.
  sheet.cells = {{NumberValue{1}, 3, 0}, {NumberValue{2}, 3, 1}, {NumberValue{3}, 7, 0}};
  EXPECT_EQ(count_distinct_rows(sheet), 2u);
  // Cell text is trimmed and read without regard to letter case, and an unknown word such as "yes"
  // becomes false instead of an error. The XML attribute reader below is stricter: its leading
  // blank makes " 1" false.
  EXPECT_EQ(std::get<BoolValue>(parse_cell_bool(" TRUE ")).value, true);
  EXPECT_EQ(std::get<BoolValue>(parse_cell_bool("yes")).value, false);
  EXPECT_FALSE(parse_xml_bool(" 1"));
  uint64_t missing = 0;
  // Index 5 is past a table of three strings, so the lookup gives blank text and raises the
  // counter, from which a caller can tell a lost string from an empty one.
  EXPECT_EQ(std::get<TextValue>(lookup_shared_string({"a", "b", "c"}, 5, missing)).text, "");
  EXPECT_EQ(missing, 1u);
  EXPECT_TRUE(is_xlsx_package_part("xl/_rels/workbook.xml.rels"));
  EXPECT_FALSE(is_xlsx_package_part("docProps/app.xml"));
  EXPECT_FALSE(is_docx_document_part("word/document2.xml"));
}

// ---- damaged-package part reader ----

ByteVec stored_member(const std::string& name, const std::string& data, uint32_t declared_size) {
  // Writes one local file header, the name and the data, with no central directory, so a reader
  // has to find the member by its signature. The CRC is that of the data really present, while
  // declared_size goes into both size fields as given and may disagree with the data.
  ByteVec out;
  // Zip fields are little-endian: the low byte goes first, and put32 writes the low half before
  // the high half.
  auto put16 = [&](uint32_t x) { out.push_back(uint8_t(x)), out.push_back(uint8_t(x >> 8)); };
  auto put32 = [&](uint32_t x) { put16(x & 0xFFFF), put16(x >> 16); };
  put32(0x04034B50), put16(20), put16(0), put16(0), put16(0), put16(0);
  put32(storage::crc32_of(bytes_of(data))), put32(declared_size), put32(declared_size);
  put16(static_cast<uint32_t>(name.size())), put16(0);
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(SalvageZipParts, DamagedPackages) {
  const std::vector<test::Part> parts = {{"xl/a.xml", std::string(5000, 'a')}, {"xl/b.xml", "<b/>"}, {"xl/", ""}};
  const ByteVec whole = test::package(parts);
  const CancelFlag cancel;
  // Cut short: no end record, the first member whole, the second cut or lost.
  const ByteVec cut(whole.begin(), whole.begin() + 60);
  // The 60 bytes hold the 30-byte local header, the 8-byte name and at most 22 bytes after them.
  // That is enough to report the part under its name, but not as complete.
  auto r = zip::read_zip_parts(cut, nullptr, cancel);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->empty());
  EXPECT_EQ(r->front().name, "xl/a.xml");
  EXPECT_FALSE(r->front().complete);

  // A package rewritten: the member appears twice; the complete copy wins, folders never appear.
  ByteVec twice = stored_member("xl/b.xml", "<b>short</b>", 100);  // declared longer than present
  // The first copy declares 100 bytes, but only 62 follow its name: its own 12 and the 50 of this
  // second member (30 of header, 8 of name, 12 of data). This copy's size and CRC both agree with
  // its data, which makes it the complete one.
  const ByteVec again = stored_member("xl/b.xml", "<b>whole</b>", 12);
  twice.insert(twice.end(), again.begin(), again.end());
  r = zip::read_zip_parts(twice, nullptr, cancel);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE(r->front().complete);
  EXPECT_EQ(text_of(r->front().data), "<b>whole</b>");

  // A stored member whose size runs past the data: the bytes present, incomplete.
  const ByteVec lone = stored_member("xl/c.xml", "<c>x</c>", 4000);
  // The CRC in this header matches the 8 bytes present, so the declared size of 4000 alone is what
  // makes the part incomplete.
  r = zip::read_zip_parts(lone, nullptr, cancel);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_FALSE(r->front().complete);
  EXPECT_EQ(r->front().data.size(), 8u);

  // The filter picks parts by name, and a null filter, as in the calls above, takes them all.
  r = zip::read_zip_parts(whole, [](std::string_view n) { return n == "xl/b.xml"; }, cancel);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE(r->front().complete);
}

// Covers a member whose header carries no sizes, then the limit on how much one call may inflate.
TEST(SalvageZipParts, DataDescriptorAndInflateLimit) {
  const std::string text(300'000, 'z');  // deflates to a few hundred bytes
  const auto e = *zip::deflate_zip_entry(bytes_of("xl/d.xml"), bytes_of(text), 0, 0x21);
  // Builds a deflated member with flag bit 3 set: CRC and both sizes are zero in the header and
  // follow the data in a descriptor record. The descriptor's CRC is a parameter, so the two calls
  // below differ in nothing else.
  auto build = [&](uint32_t descriptor_crc) {
    ByteVec out;
    auto put16 = [&](uint32_t x) { out.push_back(uint8_t(x)), out.push_back(uint8_t(x >> 8)); };
    auto put32 = [&](uint32_t x) { put16(x & 0xFFFF), put16(x >> 16); };
    put32(0x04034B50), put16(20), put16(0x0008), put16(8), put16(0), put16(0), put32(0), put32(0), put32(0);
    put16(8), put16(0);
    for (char c : std::string("xl/d.xml")) out.push_back(uint8_t(c));
    out.insert(out.end(), e.data.begin(), e.data.end());
    put32(0x08074B50), put32(descriptor_crc), put32(static_cast<uint32_t>(e.data.size())), put32(300'000);
    return out;
  };
  const CancelFlag cancel;
  auto good = zip::read_zip_parts(build(e.crc32), nullptr, cancel);
  ASSERT_TRUE(good);
  ASSERT_EQ(good->size(), 1u);
  EXPECT_TRUE(good->front().complete);
  EXPECT_EQ(good->front().data.size(), 300'000u);
  // One flipped CRC bit, with the sizes still right, is enough to make the part incomplete; it is
  // still returned, not refused.
  auto bad = zip::read_zip_parts(build(e.crc32 ^ 1), nullptr, cancel);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->front().complete);

  // A sound member that deflates more than a thousandfold is read whole; what bounds the
  // decode is the call's inflate allowance.
  const std::string big(5'000'000, 'q');
  const auto dense = *zip::deflate_zip_entry(bytes_of("xl/e.xml"), bytes_of(big), 0, 0x21);
  // Checks the premise of this case: if the data shrank by less than a thousandfold, the read
  // below would not show that a high ratio is accepted.
  ASSERT_LT(dense.data.size(), big.size() / 1000);
  zip::PartReadBudget budget;
  auto read = zip::read_part_data(dense.data, 0, dense.data.size(), 8, dense.crc32, big.size(), budget, cancel);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->data.size(), big.size());
  EXPECT_TRUE((*read)->complete);
  zip::PartReadBudget small;
  // With 1 MiB allowed for a 5,000,000-byte part, the read stops at exactly 1,048,576 bytes and
  // hands those back as incomplete. Running out of allowance is not an error.
  small.inflate_allowance = 1'048'576;
  read = zip::read_part_data(dense.data, 0, dense.data.size(), 8, dense.crc32, big.size(), small, cancel);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->data.size(), 1'048'576u);
  EXPECT_FALSE((*read)->complete);
}

// A damaged member whose compressed data holds a wiped sector keeps what the bytes before the
// wipe decode to: zero bits decode as one back-reference again and again, and the text read
// from them was a fragment repeated for as long as the wipe ran.
TEST(SalvageZipParts, WipedSectorInsideAMemberEndsItsText) {
  std::string body = "<w:body>";
  std::vector<std::string> rows;
  // The fixed seed makes the same document on each run. The scattered digits keep the rows from
  // deflating to almost nothing, so that the compressed part is long enough to have a sector wiped
  // in its middle.
  uint32_t seed = 17;
  // The unsigned product wraps modulo 2^32, which is well defined, and the shift drops the low
  // eight bits, the least varied ones of such a generator.
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  for (int i = 0; i < 2000; ++i) {
    rows.push_back("Row " + std::to_string(i) + ": (313) 555-" + std::to_string(1000 + next() % 9000) + " " +
                   std::to_string(next()) + " " + std::to_string(next()));
    body += "<w:tbl><w:tr><w:tc><w:tcPr><w:tcBorders><w:top w:val=\"single\"/></w:tcBorders></w:tcPr><w:p><w:r><w:t>" +
            rows.back() + "</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
  }
  body += "</w:body>";
  ByteVec docx = test::package(test::docx_parts(body));
  const auto at = formats::find_bytes(docx, bytes_of("word/document.xml"), 0);
  ASSERT_TRUE(at);
  // Rounds up to the first 4,096-byte boundary at least 4,096 bytes past the name. A name at 1000
  // gives (1000 + 8191) / 4096 = 2, so the wipe starts at 8192. The bytes before it still hold
  // many whole rows.
  const size_t wipe = (*at + 4096 + 4095) / 4096 * 4096;
  // Keeps the wipe in the first half of the file, so that much compressed data follows it and a
  // reader that went on past the damage would have something to show.
  ASSERT_LT(wipe + 4096, docx.size() / 2) << docx.size();
  std::fill(docx.begin() + static_cast<std::ptrdiff_t>(wipe), docx.begin() + static_cast<std::ptrdiff_t>(wipe + 4096), 0);
  const auto read = read_docx_paragraphs(docx, CancelFlag());
  ASSERT_TRUE(read);
  ASSERT_FALSE(read->paragraphs.empty());
  // Fewer paragraphs than rows shows that reading ended at the damage and did not pick up again
  // behind it.
  ASSERT_LT(read->paragraphs.size(), rows.size());
  // Every paragraph but the last, which the damage may cut, is the row it was.
  for (size_t i = 0; i + 1 < read->paragraphs.size(); ++i) EXPECT_EQ(read->paragraphs[i], rows[i]) << i;
  // The last paragraph may be cut short but must not be longer than its row; a longer one would
  // mean that text decoded from the zero bytes had been added to it.
  EXPECT_LE(read->paragraphs.back().size(), rows[read->paragraphs.size() - 1].size());
}

// ---- DOCX text ----

std::vector<std::string> docx_paragraphs(const std::string& body, Notes* notes = nullptr) {
  // Wraps the body in a complete package, so the text is the one thing that varies. The notes are
  // assigned, not appended, so a caller may pass the same object to several calls and see just the
  // last result.
  auto r = read_docx_paragraphs(test::package(test::docx_parts(body)), CancelFlag());
  EXPECT_TRUE(r);
  if (notes) *notes = r->notes;
  return r->paragraphs;
}

TEST(SalvageDocx, ReaderRules) {
  using P = std::vector<std::string>;
  // Tabs and breaks become characters. Deleted text and field instructions are left out, inserted
  // text is kept, and of two alternatives the Choice is read and the Fallback is not. Of the two
  // empty paragraphs before "t" one remains, and the one after it is dropped. A paragraph nested
  // in another adds its text to the outer one at the place where it stands. Entities are decoded
  // once, so "&amp;lt;" gives "&lt;" and not "<".
  const struct {
    std::string body;
    P paragraphs;
  } cases[] = {
      {"<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r></w:p>", {"a\tb\nc"}},
      {"<w:p><w:r><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText></w:r><w:ins><w:r><w:t>kept</w:t></w:r></w:ins>"
       "<mc:AlternateContent><mc:Choice><w:r><w:t>x</w:t></w:r></mc:Choice><mc:Fallback><w:r><w:t>y</w:t></w:r>"
       "</mc:Fallback></mc:AlternateContent></w:p>",
       {"keptx"}},
      {"<w:p/><w:p></w:p><w:p><w:r><w:t>t</w:t></w:r></w:p><w:p></w:p>", {"", "t"}},
      {"<w:p><w:r><w:t>out</w:t></w:r><w:p><w:r><w:t>box</w:t></w:r></w:p><w:r><w:t>er</w:t></w:r></w:p>", {"outboxer"}},
      {"<w:p><w:r><w:t>&amp;lt; &#x41;</w:t></w:r></w:p>", {"&lt; A"}},
  };
  for (const auto& c : cases) EXPECT_EQ(docx_paragraphs("<w:body>" + c.body + "</w:body>"), c.paragraphs) << c.body;

  Notes notes;
  // The input ends inside a closing tag, and the text read up to there is kept as a last
  // paragraph, with a note that the document was cut.
  EXPECT_EQ(docx_paragraphs("<w:body><w:p><w:r><w:t>before</w:t></w:r></w:p><w:p><w:r><w:t>hal</w:", &notes),
            (P{"before", "hal"}));
  EXPECT_EQ(notes, Notes{"salvage.document_truncated_partial_text"});
  // Here the cut falls inside the opening text tag, before any text. The unfinished paragraph has
  // nothing to give and is left out instead of appearing as an empty one.
  EXPECT_EQ(docx_paragraphs("<w:body><w:p><w:r><w:t>x</w:t></w:r></w:p><w:p><w:r><w:t a=\"1\"", &notes), P{"x"});
  EXPECT_EQ(notes, Notes{"salvage.document_truncated_partial_text"});
}

TEST(SalvageDocx, TextOutputs) {
  // One sample for each output rule: tab and line break, an empty paragraph, the five escaped
  // characters with a control character that XML 1.0 does not allow, and a line break at the very
  // end.
  const std::vector<std::string> paragraphs = {"a\tb\nc", "", "<&>\"'\x01", "end\n"};
  auto docx = write_text_docx(paragraphs);
  ASSERT_TRUE(docx);
  const auto parts = package_parts(*docx);
  ASSERT_EQ(parts.size(), 4u);
  // These three parts do not depend on the text, so their lengths are pinned; a change to their
  // fixed wording that alters the length has to be made here too.
  EXPECT_EQ(parts.at("[Content_Types].xml").size(), 430u);
  EXPECT_EQ(parts.at("_rels/.rels").size(), 298u);
  EXPECT_EQ(parts.at("word/_rels/document.xml.rels").size(), 141u);
  const std::string& doc = parts.at("word/document.xml");
  // The control character is gone, the empty paragraph has no run, and the final line break is
  // written as a break element with no empty text element after it.
  EXPECT_NE(doc.find("<w:p><w:r><w:t xml:space=\"preserve\">a</w:t><w:tab/><w:t xml:space=\"preserve\">b</w:t><w:br/>"
                     "<w:t xml:space=\"preserve\">c</w:t></w:r></w:p><w:p></w:p>"
                     "<w:p><w:r><w:t xml:space=\"preserve\">&lt;&amp;&gt;&quot;&apos;</w:t></w:r></w:p>"
                     "<w:p><w:r><w:t xml:space=\"preserve\">end</w:t><w:br/></w:r></w:p><w:sectPr/></w:body>"),
            std::string::npos)
      << doc;
  // Equal content gives equal bytes.
  EXPECT_EQ(*write_text_docx(paragraphs), *docx);
  // The text file starts with the UTF-8 byte order mark and ends each paragraph with CRLF, so an
  // empty paragraph is a bare CRLF.
  EXPECT_EQ(text_of(write_text_txt({"a", ""})), "\xEF\xBB\xBF" "a\r\n\r\n");
  // An existing CRLF stays one line end and is not turned into CR CR LF; a lone LF is widened to
  // CRLF.
  EXPECT_EQ(text_of(write_text_txt({"x\r\ny\nz"})), "\xEF\xBB\xBF" "x\r\ny\r\nz\r\n");
}

// ---- workbook and CSV writer ----

TEST(SalvageWriter, NamesAndTexts) {
  // Names must differ without regard to case, so "data" gets a number. "History" is a name Excel
  // reserves, and it is replaced by one made from its position, the third. An empty name and one
  // that holds just apostrophes and a blank are replaced in the same way. Characters a sheet name
  // may not hold become underscores one by one.
  EXPECT_EQ(sanitize_sheet_names({"Data", "data", "History", "", "' '", "Q1/Q2: [final]"}),
            (std::vector<std::string>{"Data", "data (2)", "Sheet3", "Sheet4", "Sheet5", "Q1_Q2_ _final_"}));
  const std::string forty(40, 'n');
  // A sheet name has at most 31 characters. The second name gives up four more for " (2)", so 27 +
  // 4 is again 31; adding the suffix without cutting first would pass the limit.
  EXPECT_EQ(sanitize_sheet_names({forty, forty}),
            (std::vector<std::string>{std::string(31, 'n'), std::string(27, 'n') + " (2)"}));
  // Case is folded beyond ASCII too: the capital and the small a-umlaut count as the same letter.
  EXPECT_EQ(sanitize_sheet_names({"\xC3\x84pfel", "\xC3\xA4pfel"})[1], "\xC3\xA4pfel (2)");
  // A slash cannot stand in a file name and becomes an underscore, while blanks and accented
  // letters are kept. A name of nothing but blanks falls back to "sheet".
  EXPECT_EQ(csv_file_stem("Sales/2024 \xC3\xA9t\xC3\xA9"), "Sales_2024 \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(csv_file_stem("***"), "___");
  EXPECT_EQ(csv_file_stem("  "), "sheet");
  // Numbers are written without an exponent, however large or small, and with no more digits than
  // the value needs. Negative zero loses its sign.
  for (const auto& [v, t] : std::vector<std::pair<double, std::string>>{
           {3.0, "3"}, {1e15, "1000000000000000"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {-0.0, "0"}, {1e20, "100000000000000000000"},
           {1e-7, "0.0000001"}, {1234.5678, "1234.5678"}}) {
    EXPECT_EQ(number_text(v), t);
  }
  EXPECT_EQ(column_letters(0), "A");
  EXPECT_EQ(column_letters(25), "Z");
  EXPECT_EQ(column_letters(26), "AA");
  // Letters count from 1, with no zero digit: 16383 + 1 = 24 * 676 + 6 * 26 + 4, which gives X, F,
  // D, the last column of the grid.
  EXPECT_EQ(column_letters(16'383), "XFD");
}

TEST(SalvageWriter, WorkbookAndCsv) {
  // The sheet is marked as cut short, which has to show up in the details of the CSV. Its cells
  // leave row 2 empty and column B of row 1 unset, to show how gaps are written.
  SalvagedSheet s{"Data", {}, true};
  s.cells = {{TextValue{"a"}, 0, 0},
             {TextValue{"c"}, 0, 2},
             {TextValue{"b"}, 2, 1},
             {NumberValue{std::numeric_limits<double>::infinity()}, 3, 0},
             {DateValue{"2023-03-15T12:00:00", 45000.5, false}, 3, 1},
             {DateValue{"2027-03-16", 45000, true}, 3, 2},
             {TextValue{"=SUM(A1)"}, 4, 0},
             {TextValue{"\tx"}, 4, 1},
             {TextValue{"a,\"b"}, 4, 2},
             {ErrorValue{"#DIV/0!"}, 5, 0},
             {ErrorValue{"#SPILL!"}, 5, 1},
             {BoolValue{true}, 5, 2},
             {TextValue{std::string(40'000, 'x')}, 6, 0}};
  Notes notes;
  auto out = write_xlsx(std::make_shared<const std::vector<SalvagedSheet>>(std::vector<SalvagedSheet>{s}));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].suffix, ".values.xlsx");
  // All 13 cells are counted, and the row count below is 6 although the last cell is in the
  // seventh row: the empty second row is not included.
  EXPECT_EQ((*out)[0].details, (std::vector<std::string>{"sheets:1", "cells:13"}));
  EXPECT_EQ((*out)[1].suffix, ".Data.csv");
  EXPECT_EQ((*out)[1].details, (std::vector<std::string>{"sheet:Data", "rows:6", "cells:13", "truncated:true"}));
  const auto parts = package_parts((*out)[0].bytes);
  ASSERT_EQ(parts.size(), 6u);
  const std::string& sheet = parts.at("xl/worksheets/sheet1.xml");
  // Gaps are left out of the XML, so row 1 goes from A1 to C1 and is followed by row 3. Infinity
  // has no form as a number cell and becomes the error #NUM!. Style 1 is used for a date and style
  // 2 for a date with a time. #DIV/0! is written as an error cell, while #SPILL! is written as
  // plain text.
  for (const char* want : {"<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">a</t></is></c>"
                           "<c r=\"C1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">c</t></is></c></row><row r=\"3\">",
                           "<c r=\"A4\" t=\"e\"><v>#NUM!</v></c>",
                           "<c r=\"B4\" s=\"2\"><v>45000.5</v></c>",
                           "<c r=\"C4\" s=\"1\"><v>46462</v></c>",  // 1904 serial moved to the 1900 system
                           "<c r=\"A6\" t=\"e\"><v>#DIV/0!</v></c>",
                           "<c r=\"B6\" t=\"inlineStr\"><is><t xml:space=\"preserve\">#SPILL!</t></is></c>",
                           "<c r=\"C6\" t=\"b\"><v>1</v></c>"}) {
    EXPECT_NE(sheet.find(want), std::string::npos) << want;
  }
  // A workbook cell holds at most 32,767 characters, so the text of 40,000 is cut to that; the
  // next check makes sure that not one more is written.
  EXPECT_NE(sheet.find(std::string(32'767, 'x') + "</t>"), std::string::npos);
  EXPECT_EQ(sheet.find(std::string(32'768, 'x')), std::string::npos);
  // The CSV is made as it is written: nothing of it is held in the output.
  EXPECT_TRUE((*out)[1].bytes.empty());
  ASSERT_TRUE((*out)[1].stream);
  // Runs the stream to collect the bytes. The notes that arise while the CSV is being written
  // arrive through this argument, so they are not known before the call.
  auto csv_bytes = output_bytes((*out)[1], notes);
  ASSERT_TRUE(csv_bytes);
  const std::string csv = text_of(*csv_bytes);
  // The empty row gives a blank line, a gap inside a row gives an empty field, and short rows are
  // not padded. Text that starts with an equals sign or a tab gets an apostrophe, so that a
  // spreadsheet does not take it for a formula, and this leaves a note. Quotes are doubled inside
  // a quoted field, dates have a blank in place of the T, and the long text is not cut here.
  EXPECT_EQ(csv, "\xEF\xBB\xBF" "a,,c\r\n\r\n,b\r\n#NUM!,2023-03-15 12:00:00,2027-03-16\r\n"
                 "'=SUM(A1),'\tx,\"a,\"\"b\"\r\n#DIV/0!,#SPILL!,TRUE\r\n" + std::string(40'000, 'x') + "\r\n");
  EXPECT_EQ(notes, Notes{"salvage.csv_formula_like_text_prefixed"});

  // No cells: every member, empty sheetData.
  auto empty = write_xlsx(std::make_shared<const std::vector<SalvagedSheet>>(
      std::vector<SalvagedSheet>{SalvagedSheet{"E", {}, false}}));
  ASSERT_TRUE(empty);
  EXPECT_NE(package_parts((*empty)[0].bytes).at("xl/worksheets/sheet1.xml").find("<sheetData></sheetData>"),
            std::string::npos);
  const auto empty_csv = output_bytes((*empty)[1], notes);
  ASSERT_TRUE(empty_csv);
  // A sheet without cells still gives the byte order mark and one line end, not an empty file.
  EXPECT_EQ(text_of(*empty_csv), "\xEF\xBB\xBF\r\n");
}

// ---- XLSX cells ----

std::vector<test::Part> xlsx_parts(const std::string& sheet_data, const std::string& extra_styles = "",
                                   bool date1904 = false) {
  // A small workbook with one sheet, reached through its relationship. Shared string 0 is "zero",
  // 1 is "one" joined from two runs without its phonetic text, and 2 is empty. Cell style 0 is a
  // plain number, 1 the built-in date format 14 and 2 a custom date format; extra_styles continue
  // from 3. The part is called q1.xml, so its file name holds no sheet number of the usual
  // "sheet2.xml" kind.
  return {
      {"xl/workbook.xml", std::string("<workbook xmlns:r=\"r\">") + (date1904 ? "<workbookPr date1904=\"1\"/>" : "") +
                              "<sheets><sheet name=\"Q1\" r:id=\"rId5\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels", test::rels({{"rId5", "t", "worksheets/q1.xml"}})},
      {"xl/sharedStrings.xml",
       "<sst><si><t>zero</t></si><si><r><t>o</t></r><r><t>ne</t></r><rPh><t>PH</t></rPh></si><si/></sst>"},
      {"xl/styles.xml", "<styleSheet><numFmts><numFmt numFmtId=\"200\" formatCode=\"dd/mm/yyyy\"/></numFmts>"
                        "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"200\"/>" + extra_styles +
                            "</cellXfs></styleSheet>"},
      {"xl/worksheets/q1.xml", "<worksheet><sheetData>" + sheet_data + "</sheetData></worksheet>"},
  };
}

TEST(SalvageXlsx, CellRules) {
  // Row 1 holds a padded number, a shared string and an index past the table. Row 2 mixes
  // references with a cell that has none and takes the column after its neighbour. Row 5 holds a
  // column past XFD, a second cell for A5 and two values that are not finite numbers.
  const std::string data =
      "<row><c><v> 12.5 </v></c><c t=\"s\"><v>1</v></c><c t=\"s\"><v>5</v></c></row>"
      "<row><c r=\"$A2\"><v>1e3</v></c><c r=\"C$2\" s=\"1\"><v>45000</v></c><c s=\"2\"><f>X</f><v>45000.5</v></c></row>"
      "<row r=\"5\"><c r=\"A5\" t=\"b\"><v>true</v></c><c t=\"e\"><v>#N/A</v></c><c t=\"inlineStr\"><is><t>in</t></is></c>"
      "<c r=\"XFE5\"><v>1</v></c><c r=\"A5\"><v>99</v></c><c><v>NaN</v></c><c><v>inf</v></c></row>";
  auto r = salvage_xlsx(test::package(xlsx_parts(data)), CancelFlag());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->sheets.size(), 1u);
  const SalvagedSheet& s = r->sheets[0];
  EXPECT_EQ(s.name, "Q1");
  EXPECT_FALSE(s.truncated);
  // Thirteen cells go in and eight come out. The missing shared string, the column past the grid,
  // the repeated A5, the NaN and the infinity are left out; the first two leave notes.
  ASSERT_EQ(s.cells.size(), 8u);
  EXPECT_EQ(std::get<NumberValue>(s.cells[0].value).value, 12.5);
  EXPECT_EQ(std::get<TextValue>(s.cells[1].value).text, "one");
  // A '$' before the column is no reference: 1e3 lands at the running position of row 2.
  EXPECT_EQ(s.cells[2].row, 1u);
  // Row 2's first cell has no usable reference, so it takes column 0. The next one, "C$2", is
  // understood, and so sets column 2.
  EXPECT_EQ(s.cells[2].column, 0u);
  EXPECT_EQ(std::get<NumberValue>(s.cells[2].value).value, 1000);
  EXPECT_EQ(s.cells[3].column, 2u);
  EXPECT_EQ(std::get<DateValue>(s.cells[3].value).text, "2023-03-15");
  EXPECT_EQ(std::get<DateValue>(s.cells[4].value).text, "2023-03-15T12:00:00");
  EXPECT_EQ(std::get<BoolValue>(s.cells[5].value).value, true);  // the first of two cells at A5
  EXPECT_EQ(std::get<ErrorValue>(s.cells[6].value).text, "#N/A");
  EXPECT_EQ(std::get<TextValue>(s.cells[7].value).text, "in");
  EXPECT_EQ(r->notes, (Notes{"salvage.cell_outside_excel_limits_skipped", "salvage.formulas_values_only",
                             "salvage.shared_strings_missing_cells_blank"}));

  // The same serial and style as C2 above, with the workbook's 1904 flag set: the result moves by
  // 1,462 days, from 2023-03-15 to 2027-03-16.
  auto d1904 = salvage_xlsx(test::package(xlsx_parts("<row><c s=\"1\"><v>45000</v></c></row>", "", true)), CancelFlag());
  ASSERT_TRUE(d1904);
  EXPECT_EQ(std::get<DateValue>(d1904->sheets[0].cells[0].value).text, "2027-03-16");
}

TEST(SalvageXlsx, LostPartsAndGuessedSheets) {
  // The order of the parts matters here, since the erasures below go by position: workbook,
  // relationships, strings, styles, sheet.
  auto parts = xlsx_parts("<row><c><v>1</v></c></row>");
  parts.erase(parts.begin(), parts.begin() + 2);  // workbook and its relationships gone
  parts.erase(parts.begin() + 1);                 // styles gone
  parts.push_back({"xl/worksheets/sheet10.xml", "<worksheet><sheetData><row><c><v>10</v></c></row></sheetData></worksheet>"});
  parts.push_back({"xl/worksheets/sheet2.xml", "<worksheet><sheetData><row><c><v>2</v></c></row><row><c><v>3</v"});
  parts.push_back({"xl/worksheets/sheet.xml", "<worksheet><sheetData/></worksheet>"});
  auto r = salvage_xlsx(test::package(parts), CancelFlag());
  ASSERT_TRUE(r);
  std::vector<std::string> names;
  for (const auto& s : r->sheets) names.push_back(s.name);
  // With the workbook gone, sheets are found by their part names. Numbered ones come first in
  // order of number, so 2 goes before 10 although it sorts after it as text; the others keep their
  // own file names.
  EXPECT_EQ(names, (std::vector<std::string>{"Sheet2", "Sheet10", "q1", "sheet"}));
  EXPECT_TRUE(r->sheets[0].truncated);
  EXPECT_EQ(r->sheets[0].cells.size(), 1u);  // the cut cell has no value yet
  EXPECT_EQ(r->sheets_lost, 1u);
  EXPECT_EQ(r->notes, (Notes{"salvage.workbook_part_missing_sheet_names_guessed", "salvage.sheet_truncated_partial_rows",
                             "salvage.styles_missing_dates_as_numbers"}));
}

TEST(SalvageXlsx, ManySheetsOfOnePartStayUnderTheCaps) {
  // 2,000 sheet entries name one part whose cells all show a 1 MiB shared string: the part is
  // salvaged once, and the text the cells may copy is capped for the whole workbook.
  const std::string big(1 << 20, 'x');
  std::string sheets, cells;
  for (int i = 0; i < 2'000; ++i) sheets += "<sheet name=\"S" + std::to_string(i) + "\" r:id=\"rId1\"/>";
  // The cells have no reference, so they take successive columns of one row. Each costs a few
  // bytes in the file but asks for a copy of 1 MiB.
  for (int i = 0; i < 200; ++i) cells += "<c t=\"s\"><v>0</v></c>";
  const std::vector<test::Part> parts = {
      {"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets>" + sheets + "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels", test::rels({{"rId1", "t", "worksheets/one.xml"}})},
      {"xl/sharedStrings.xml", "<sst><si><t>" + big + "</t></si></sst>"},
      {"xl/worksheets/one.xml", "<worksheet><sheetData><row>" + cells + "</row></sheetData></worksheet>"},
  };
  auto r = salvage_document(test::package(parts), FileKind::Xlsx, CancelFlag());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->summary.sheets, 1u);
  // Of 200 cells, 128 are kept: 128 copies of 1 MiB make 128 MiB of text, where copying stops. The
  // note is the same one that the limit on the number of cells leaves.
  EXPECT_EQ(r->summary.cells, 128u);
  EXPECT_TRUE(has_note(r->summary.notes, "salvage.cell_cap_reached"));
  ASSERT_EQ(r->outputs.size(), 2u);
  uint64_t total = 0;
  for (const auto& o : r->outputs) {
    auto bytes = output_bytes(o, r->summary.notes);
    ASSERT_TRUE(bytes);
    total += bytes->size();
  }
  const auto csv = output_bytes(r->outputs[1], r->summary.notes);
  ASSERT_TRUE(csv);
  // The limit on a CSV may be passed by one cell and a few bytes of punctuation, which is why the
  // bound adds the length of the big string and 8.
  EXPECT_LE(csv->size(), kMaxCsvBytes + big.size() + 8);
  EXPECT_LT(total, kMaxCsvTotalBytes);
}

// ---- DOC text ----

std::vector<uint16_t> units(std::u16string_view s) { return std::vector<uint16_t>(s.begin(), s.end()); }

TEST(SalvageDoc, WordTextAndRawScan) {
  // 0x13, 0x14 and 0x15 open, divide and close a field; the instruction is hidden and the result
  // shown, so PAGE disappears and 3 stays. The result x of a field nested in another's instruction
  // is shown as well, and stray field marks are ignored. A cell mark becomes a tab and 0x0B a line
  // break, the tab at a paragraph's end is dropped, and so are blank paragraphs at the end of the
  // text. The literal is split before the 3 because a hex escape would otherwise take in that
  // digit.
  EXPECT_EQ(word_text_to_paragraphs(units(u"Page \x13 PAGE \x14" u"3\x15 of\x13 A \x13 B \x14x\x15\x14y\x15\x14\x15\r\r"
                                          u"cell\x07next\x0b" u"line\x1e\x1f\xa0\t\r \r\r")),
            (std::vector<std::string>{"Page 3 ofxy", "", "cell\tnext\nline- "}));
  // Runs of text in a binary blob: a 16-bit run of six letters, a run of six blanks, ASCII at the end.
  ByteVec blob(64, 0x00);
  // Letters are stored low byte first with a zero high byte, after 64 zero bytes, so the run
  // starts at an even offset.
  for (char16_t c : std::u16string(u"Harbor")) blob.push_back(uint8_t(c)), blob.push_back(0);
  blob.insert(blob.end(), {0x00, 0x00});
  for (int i = 0; i < 6; ++i) blob.insert(blob.end(), {0x20, 0});
  const auto runs = scan_raw_text(blob);
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front(), "Harbor");  // then what the pass at the odd offset reads
  // Six blanks are as long as the word, but a run without any visible character is not reported as
  // text.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "      "), 0);
  ByteVec ascii(40, 0x00);
  // The letters are the last bytes of the blob, so the run is ended by the end of the data and not
  // by a byte that is no text.
  for (char c : std::string("Lighthse")) ascii.push_back(uint8_t(c));
  EXPECT_EQ(scan_raw_text(ascii), std::vector<std::string>{"Lighthse"});
  Notes notes;
  // These bytes are no compound file, so the reader falls back to the raw scan and says so, with a
  // second note that the order of the text may differ.
  auto r = salvage_doc_text(ascii, CancelFlag(), notes);
  ASSERT_TRUE(r);
  EXPECT_EQ(notes, (Notes{"salvage.container_damaged_raw_scan", "salvage.text_scan_order_may_differ"}));
}

// The 16-bit scan keeps sentences of any script, Latin mixed in, and drops what only reads as
// text: 8-bit text taken two bytes at a time, Latin read one byte off (the pass at the other
// offset reads it), character properties.
TEST(SalvageDoc, RawScanKeepsTextOfAnyScript) {
  const std::u16string texts[] = {u"数据恢复软件可以找回丢失的文件。",
                                  u"ファイルを復元しました（Windows版）",
                                  u"Восстановление файлов",
                                  u"파일을 복구했습니다",
                                  u"Ελληνικά κείμενα εδώ",
                                  u"Wait… the keeper’s lamp"};
  ByteVec blob;
  auto put16 = [&](std::u16string_view t) {
    // Sixteen zero bytes before each text keep neighbouring runs from joining into one.
    blob.insert(blob.end(), 16, 0x00);
    for (char16_t c : t) blob.push_back(uint8_t(c & 0xFF)), blob.push_back(uint8_t(c >> 8));
  };
  for (const auto& t : texts) put16(t);
  blob.insert(blob.end(), 16, 0x00);
  // Taken in pairs these letters look like ideographs: "Mi" is the bytes 4D 69, read as U+694D.
  // The text has 23 bytes, an odd number, so what follows starts at an odd offset.
  for (char c : std::string("Microsoft Word-Dokument")) blob.push_back(uint8_t(c));  // even offset
  // The low byte of each unit is zero, so the bytes run 00 48 00 61. Read from the first byte they
  // are U+4800 and U+6100, and read from the second they are "Ha". Only the second reading may be
  // in the result.
  put16(u"\u4800\u6100\u7200\u6200\u6f00\u7200\u2000\u6c00");                        // "Harbor l" at an odd offset
  put16(u"\u430b\u144a\u6100\u144a\u5500\u0109\u3503");                              // character properties
  blob.insert(blob.end(), 16, 0x00);
  const auto runs = scan_raw_text(blob);
  std::vector<std::string> want;
  for (const auto& t : texts) want.push_back(utf16_to_utf8(std::vector<uint16_t>(t.begin(), t.end())));
  want.push_back("Harbor l");
  // The comparison is exact: besides the six texts and "Harbor l", nothing may be reported,
  // neither a wrong reading of the 8-bit text nor one of the character properties.
  EXPECT_EQ(runs, want);
}

// A Word document whose one piece of text lies past 64 MiB into its WordDocument stream (a
// compound file of 4,096-byte sectors made in memory; the text is the stream's last bytes):
// salvage reads the stream to its end and finds the text.
TEST(SalvageDoc, TextPastSixtyFourMebibytesIsRead) {
  constexpr uint32_t kSector = 4096, kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSect = 0xFFFFFFFD;
  const std::string text = "The last paragraph, far into the stream\r";
  // 70 MiB, or 73,400,320 bytes, of zeros come before the text, so a reader that stopped at 64 MiB
  // would find nothing.
  const uint64_t text_at = (70ull << 20);
  ByteVec word(static_cast<size_t>(text_at), 0);
  word.insert(word.end(), text.begin(), text.end());
  auto put16 = [](ByteVec& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8);
  };
  auto put32 = [](ByteVec& b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  put16(word, 0, 0xA5EC);  // the FIB: no shorts or longs, the clx at 0 in 0Table
  // Offset 302 follows from the empty counts: 32 bytes of base and three 2-byte counts of zero
  // make 38, where the offset and length pairs start. The clx is pair 33, and 38 + 33 * 8 = 302,
  // with its length four bytes on.
  put32(word, 302, 0);
  // The clx has 21 bytes: a marker byte, a 4-byte length and 16 bytes of piece table, which are
  // two character positions of 4 bytes and one 8-byte piece descriptor.
  put32(word, 306, 21);
  ByteVec table(kSector, 0);  // a full sector, so that it is a regular stream
  table[0] = 0x02;
  put32(table, 1, 16);
  // The single piece runs from character 0 to the length of the text, so the zeros in front of the
  // text are not part of the document.
  put32(table, 5, 0);
  put32(table, 9, static_cast<uint32_t>(text.size()));
  // The descriptor starts at 5 + 8 = 13 and its file position is 2 bytes in. For 8-bit text this
  // field holds twice the byte offset with bit 30 set; 146,800,640 is well below that bit, so the
  // two do not collide.
  put32(table, 5 + 8 + 2, static_cast<uint32_t>((text_at * 2) | 0x40000000u));  // compressed (8-bit) text

  // Rounds up: 70 MiB fills 17,920 sectors exactly, and the text needs one more, 17,921.
  const uint32_t word_sectors = static_cast<uint32_t>((word.size() + kSector - 1) / kSector);
  const uint32_t data_sectors = 1 + word_sectors + 1;  // directory, WordDocument, 0Table
  // A FAT sector has 1,024 entries, and the table must list its own sectors too, hence the
  // division by 1,023. With 17,923 data sectors this gives 18 + 1 = 19 sectors, room for 19,456
  // entries where 17,942 are needed.
  const uint32_t fat_sectors = (data_sectors + kSector / 4) / (kSector / 4 - 1) + 1;
  // The FAT takes sectors 0 to 18, the directory 19, WordDocument 20 to 17,940 and 0Table 17,941.
  const uint32_t dir = fat_sectors, word_start = dir + 1, table_start = word_start + word_sectors;
  const uint32_t total = table_start + 1;
  ASSERT_LE(total, fat_sectors * (kSector / 4));
  ByteVec file(size_t{kSector} * (1 + total), 0);
  const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(file.data(), sig, 8);
  // Major version 4 goes with sector shift 12, that is 2^12 = 4,096 bytes; shift 6 gives mini
  // sectors of 64.
  put16(file, 24, 0x3E), put16(file, 26, 4), put16(file, 28, 0xFFFE), put16(file, 30, 12), put16(file, 32, 6);
  put32(file, 40, 1), put32(file, 44, fat_sectors), put32(file, 48, dir), put32(file, 56, 4096);
  // There is no mini FAT and no further list of FAT sectors: both chains end at once and have
  // length zero. The 109 slots filled next are enough for the 19 FAT sectors.
  put32(file, 60, kEnd), put32(file, 64, 0), put32(file, 68, kEnd), put32(file, 72, 0);
  for (uint32_t i = 0; i < 109; ++i) put32(file, 76 + 4 * i, i < fat_sectors ? i : kFree);
  // The header takes up the first 4,096 bytes of the file, so sector 0 begins one sector in.
  auto sector = [&](uint32_t i) { return size_t{kSector} * (1 + i); };
  auto fat = [&](uint32_t i, uint32_t v) { put32(file, sector(0) + 4 * size_t{i}, v); };
  // Sets every entry of the table first, to "FAT sector" or "free"; the chains are written over it
  // afterwards, so this loop has to come before them.
  for (uint32_t i = 0; i < fat_sectors * (kSector / 4); ++i) fat(i, i < fat_sectors ? kFatSect : kFree);
  fat(dir, kEnd);
  // Each sector of the stream points to the one after it, and the last one holds the end mark.
  for (uint32_t i = 0; i < word_sectors; ++i) fat(word_start + i, i + 1 == word_sectors ? kEnd : word_start + i + 1);
  fat(table_start, kEnd);
  // Fills one 128-byte directory slot. The name length is in bytes and includes the closing zero,
  // so "0Table" gives 2 * 6 + 2 = 14. Type 5 is the root and 2 a stream.
  auto entry = [&](uint32_t slot, std::u16string_view name, uint8_t type, uint32_t right, uint32_t child, uint32_t start,
                   uint64_t size) {
    const size_t at = sector(dir) + 128 * size_t{slot};
    for (size_t i = 0; i < name.size(); ++i) put16(file, at + 2 * i, name[i]);
    put16(file, at + 64, static_cast<uint32_t>(2 * name.size() + 2));
    file[at + 66] = type;
    file[at + 67] = 1;
    put32(file, at + 68, kFree), put32(file, at + 72, right), put32(file, at + 76, child);
    put32(file, at + 116, start);
    put32(file, at + 120, static_cast<uint32_t>(size)), put32(file, at + 124, static_cast<uint32_t>(size >> 32));
  };
  entry(0, u"Root Entry", 5, kFree, 1, kEnd, 0);
  entry(1, u"WordDocument", 2, 2, kFree, word_start, word.size());
  entry(2, u"0Table", 2, kFree, kFree, table_start, table.size());
  for (uint32_t slot = 3; slot < kSector / 128; ++slot) put32(file, sector(dir) + 128 * slot + 68, kFree);
  std::memcpy(file.data() + sector(word_start), word.data(), word.size());
  std::memcpy(file.data() + sector(table_start), table.data(), table.size());
  // Gives back the 70 MiB copy of the stream, whose bytes are now in the file image, before the
  // salvage runs.
  word = ByteVec();

  Notes notes;
  auto r = salvage_doc_text(file, CancelFlag(), notes);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->paragraphs, std::vector<std::string>{"The last paragraph, far into the stream"});
  // No notes means that the piece table was followed; the raw scan would have left its own. The
  // front() in the message is evaluated only when the check fails, so it does not touch an empty
  // list.
  EXPECT_TRUE(notes.empty()) << notes.front();
}

// ---- XLS records ----

struct Biff {
  ByteVec b;
  // A record is a 16-bit type, a 16-bit length and the payload, all little-endian. The length
  // field limits a payload to 65,535 bytes.
  void rec(uint16_t type, const ByteVec& d) {
    b.push_back(uint8_t(type)), b.push_back(uint8_t(type >> 8));
    b.push_back(uint8_t(d.size())), b.push_back(uint8_t(d.size() >> 8));
    b.insert(b.end(), d.begin(), d.end());
  }
};
// Writes the low 16 bits of each value, low byte first; higher bits are dropped, so wider values
// have to be split, as u32 does.
ByteVec le(std::initializer_list<uint32_t> v16) {
  ByteVec o;
  for (uint32_t x : v16) o.push_back(uint8_t(x)), o.push_back(uint8_t(x >> 8));
  return o;
}
// Takes the first argument by value, so the caller's bytes stay as they are and calls can be
// nested to build a payload.
ByteVec cat(ByteVec a, const ByteVec& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
ByteVec f64(double v) {
  ByteVec o(8);
  const auto u = std::bit_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) o[size_t(i)] = uint8_t(u >> (8 * i));
  return o;
}
ByteVec u32(uint32_t v) { return le({v & 0xFFFF, v >> 16}); }

TEST(SalvageXls, RecordRules) {
  Biff w;
  w.rec(0x0809, cat(le({0x0600, 0x0005}), ByteVec(12, 0)));
  w.rec(0x0022, le({0}));
  // Cells name their format by its position among these two records: index 0 is a plain number and
  // index 1 the built-in date format 14.
  w.rec(0x00E0, le({0, 0}));
  w.rec(0x00E0, le({0, 14}));
  // SST: two strings; the second switches from 8-bit to UTF-16 across a CONTINUE.
  w.rec(0x00FC, cat(cat(u32(2), u32(2)), cat(cat(le({3}), {0, 'a', 'b', 'c'}), cat(le({4}), {0, 'd', 'e'}))));
  // A continued string starts again with its own flag byte. The 1 here switches to 16-bit
  // characters, so E9 00 and AC 20 complete "de" with an accented e and a euro sign, the four
  // characters the string announced.
  w.rec(0x003C, {1, 0xE9, 0, 0xAC, 0x20});
  // No BOUNDSHEET: sheets are guessed in stream order.
  w.rec(0x000A, {});
  w.rec(0x0809, cat(le({0x0600, 0x0010}), ByteVec(12, 0)));
  // Cell payloads start with row, column and format index. The NaN in the next record produces no
  // cell.
  w.rec(0x0203, cat(le({0, 0, 0}), f64(2.5)));
  w.rec(0x0203, cat(le({0, 1, 0}), f64(std::nan(""))));
  // In this packed form bit 1 marks an integer held in the upper 30 bits. Format index 1 is the
  // date format, so 45000 comes out as 2023-03-15.
  w.rec(0x027E, cat(le({1, 0, 1}), u32((45000u << 2) | 2)));
  w.rec(0x027E, cat(le({1, 1, 0}), u32(0x7FF00000u)));  // decodes to infinity: not a number
  // One record for several cells: row, first column, a format and packed number for each cell,
  // then the last column. Bit 0 means "divide by 100", so 7 with both bits set is 0.07, while 5
  // with just the integer bit stays 5.
  w.rec(0x00BD, cat(cat(le({2, 0}), cat(cat(le({0}), u32((7u << 2) | 3)), cat(le({0}), u32((5u << 2) | 2)))), le({1})));
  // Index 1 is the string joined across the CONTINUE. Index 9 in the next record is past the table
  // of two and yields no cell.
  w.rec(0x00FD, cat(le({3, 0, 0}), u32(1)));
  w.rec(0x00FD, cat(le({3, 1, 0}), u32(9)));
  // The last byte tells the two kinds apart: 0 makes the value a boolean, 1 makes it an error
  // code, and code 0x2A is #N/A.
  w.rec(0x0205, cat(le({4, 0, 0}), {1, 0}));
  w.rec(0x0205, cat(le({4, 1, 0}), {0x2A, 1}));
  // A result that ends in FF FF is not a number, and its first byte of 0 says that the text is in
  // the string record that follows. "ok" goes to this cell; the second string record has no
  // formula waiting for it and is ignored.
  w.rec(0x0006, cat(cat(le({5, 0, 0}), {0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), ByteVec(6, 0)));
  w.rec(0x0207, cat(le({2}), {0, 'o', 'k'}));
  w.rec(0x0207, cat(le({2}), {0, 'n', 'o'}));
  w.rec(0x0809, cat(le({0x0600, 0x0020}), ByteVec(12, 0)));  // an embedded chart
  // This cell lies between the chart's own begin and end records. It must not reach the sheet, and
  // the sheet's reading must go on after the chart ends.
  w.rec(0x0203, cat(le({9, 9, 0}), f64(1)));
  w.rec(0x000A, {});
  w.rec(0x0204, cat(le({6, 0, 0}), cat(le({2}), {0, 'h', 'i'})));
  // A second value for the same cell is dropped: the first one read stays, as in the XLSX reader.
  w.rec(0x0204, cat(le({6, 0, 0}), cat(le({2}), {0, 'n', 'o'})));
  w.rec(0x0203, cat(le({7, 300, 0}), f64(3)));  // past a BIFF sheet's 256 columns
  w.rec(0x000A, {});
  auto r = salvage_xls(w.b, false, CancelFlag());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->sheets.size(), 1u);
  const auto& cells = r->sheets[0].cells;
  std::vector<std::string> got;
  for (const auto& c : cells) {
    bool unused = false;
    got.push_back(std::to_string(c.row) + "," + std::to_string(c.column) + "=" + csv_cell_text(c.value, unused));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"0,0=2.5", "1,0=2023-03-15", "2,0=0.07", "2,1=5", "3,0=de\xC3\xA9\xE2\x82\xAC",
                                           "4,0=TRUE", "4,1=#N/A", "5,0=ok", "6,0=hi"}));
  EXPECT_FALSE(r->sheets[0].truncated);
  EXPECT_EQ(r->notes, (Notes{"salvage.sheet_offsets_damaged_followed_order", "salvage.cell_outside_excel_limits_skipped",
                             "salvage.formulas_values_only", "salvage.macros_not_kept"}));

  // A carved fragment: the globals found inside other bytes, read as a partial stream.
  ByteVec fragment(100, 0x55);
  // Cutting 30 bytes removes the end record (4 bytes), the record for column 300 (18) and the last
  // 8 bytes of the repeated label. The sheet thus breaks off inside a record with no end mark,
  // which is what marks it as truncated.
  fragment.insert(fragment.end(), w.b.begin(), w.b.end() - 30);
  auto f = salvage_xls_file(fragment, CancelFlag());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->notes.front(), "salvage.stream_partial");
  EXPECT_EQ(f->notes.back(), "salvage.container_damaged_raw_scan");
  EXPECT_TRUE(f->sheets[0].truncated);
}

// ---- the entry ----

TEST(SalvageEntry, Refusals) {
  const CancelFlag cancel;
  const ByteVec some = {1, 2, 3};
  const struct {
    FileKind kind;
    ByteVec bytes;
    ErrorKind error;
    std::string message;
  } cases[] = {
      {FileKind::Pptx, some, ErrorKind::NotSupported, "salvage mode is available for XLSX/XLS/DOCX/DOC only"},
      {FileKind::Docx, test::package(test::docx_parts("<w:body><w:p/><w:p></w:p></w:body>")), ErrorKind::InvalidData,
       "salvage.nothing_found: no readable text"},
      {FileKind::Xlsx, test::package(xlsx_parts("")), ErrorKind::InvalidData,
       "salvage.nothing_found: no readable cell values"},
      {FileKind::Doc, some, ErrorKind::InvalidData, "salvage.nothing_found: no readable text"},
  };
  for (const auto& c : cases) {
    auto r = salvage_document(c.bytes, c.kind, cancel);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.error);
    EXPECT_EQ(r.error().message, c.message);
  }
  const ByteVec limit(kMaxSalvageInputBytes + 1, 0);
  auto big = salvage_document(limit, FileKind::Xls, cancel);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "input larger than 536870912 bytes");
  // The same buffer less one byte is exactly at the limit. It gets past the size check and fails
  // for its content instead, which shows that the limit itself is still allowed.
  auto at_limit = salvage_document(Bytes(limit).first(kMaxSalvageInputBytes), FileKind::Xls, cancel);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().message, "salvage.nothing_found: no readable cell values");

  CancelFlag stop;
  // The flag is set before the call, and the 2,000 paragraphs are readable, so the failure can
  // come from the cancellation alone. No partial text is returned.
  stop.cancel();
  std::string many = "<w:body>";
  for (int i = 0; i < 2000; ++i) many += "<w:p><w:r><w:t>x</w:t></w:r></w:p>";
  auto cancelled = salvage_document(test::package(test::docx_parts(many + "</w:body>")), FileKind::Docx, stop);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::CancelledByUser);
}

TEST(SalvageEntry, SummaryOfValueMode) {
  auto r = salvage_document(test::package(xlsx_parts("<row><c><v>1</v></c><c><v>2</v></c></row><row><c><v>3</v></c></row>")),
                            FileKind::Xlsx, CancelFlag());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->engine_id, "salvage.xlsx-values");
  EXPECT_EQ(r->summary.mode, "xlsx_values");
  EXPECT_EQ(r->summary.sheets, 1u);
  EXPECT_EQ(r->summary.rows, 2u);
  EXPECT_EQ(r->summary.cells, 3u);
  // Both notes describe what value mode does in general: the first one appears although this sheet
  // has no formula.
  EXPECT_EQ(r->summary.notes, (Notes{"salvage.formulas_values_only", "salvage.formatting_lost"}));
  // The workbook comes first and the CSV of the one sheet after it, with the sheet's name in its
  // suffix.
  ASSERT_EQ(r->outputs.size(), 2u);
  EXPECT_EQ(r->outputs[1].suffix, ".Q1.csv");
}

}  // namespace
}  // namespace vl::repair::salvage
