// Damaged office documents made by LibreOffice, python-docx and openpyxl, repaired through
// the repair entry point, then judged by the tools people trust: `unzip -t` and `7z t` for
// the archives, LibreOffice headless converting every repaired document (one batched
// conversion per format) with the surviving text in its output, python-docx and openpyxl
// reading the packages, and the package check finding nothing left to mend.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <regex>

#include "domain/bytes.h"
#include "entry_support.h"
#include "formats/ooxml/check.h"
#include "formats/validate.h"
#include "formats/xml/wellformed.h"
#include "formats/zip/member_facts.h"
#include "formats/zip/records.h"
#include "formats/zip/validate.h"
#include "ooxml_support.h"
#include "repair/entry.h"
#include "repair/zip/engine.h"
#include "support/fixtures.h"

namespace vl::repair {

namespace ooxml = formats::ooxml;
namespace xml = formats::xml;

namespace {

// The actions of a repair on one line, for a failing assertion's message.
std::string joined_actions(const std::vector<std::string>& actions) {
  std::string out;
  for (const std::string& a : actions) out += (out.empty() ? "" : " | ") + a;
  return out;
}

using test::ByteVec;
namespace fs = std::filesystem;

// The generated office packages; a missing tool fails the test that needs them.
::vl::test::ToolResult<fs::path> office_packages() {
  auto dir = ::vl::test::fixture_folder("make_office_packages.sh", "office_packages");
  if (dir) *dir /= "office";
  return dir;
}

std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

std::string read_text(const fs::path& p) {
  const ByteVec b = test::read_file(p);
  return std::string(b.begin(), b.end());
}

using ::vl::test::command_output;

ByteVec cut(const ByteVec& b, int percent) {
  return ByteVec(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(b.size() * static_cast<size_t>(percent) / 100));
}

ByteVec without_central_directory(const ByteVec& b) {
  const auto end = formats::zip::find_end_of_central_directory(b);
  return ByteVec(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(end->directory_offset));
}

// The package's parts again, each written streamed (flag bit 3, zero sizes in the local
// header) with a data descriptor whose sizes are wrong; the central directory is right.
ByteVec with_wrong_descriptors(const ByteVec& b) {
  const auto parts = test::parts_of(b);
  ByteVec out, dir;
  auto put16 = [](ByteVec& v, uint32_t x) { v.push_back(uint8_t(x)), v.push_back(uint8_t(x >> 8)); };
  auto put32 = [&](ByteVec& v, uint32_t x) { put16(v, x & 0xFFFF), put16(v, x >> 16); };
  uint32_t count = 0;
  for (const auto& [name, text] : parts) {
    const auto e = *formats::zip::deflate_zip_entry(test::bytes_of(name), test::bytes_of(text), 0, 0x21);
    const auto offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034B50), put16(out, 20), put16(out, 0x0808), put16(out, 8), put16(out, 0), put16(out, 0x21);
    put32(out, 0), put32(out, 0), put32(out, 0), put16(out, static_cast<uint32_t>(name.size())), put16(out, 0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), e.data.begin(), e.data.end());
    put32(out, 0x08074B50), put32(out, e.crc32), put32(out, static_cast<uint32_t>(e.compressed_size + 5)),
        put32(out, static_cast<uint32_t>(e.uncompressed_size + 5));
    put32(dir, 0x02014B50), put16(dir, 20), put16(dir, 20), put16(dir, 0x0808), put16(dir, 8), put16(dir, 0),
        put16(dir, 0x21), put32(dir, e.crc32), put32(dir, static_cast<uint32_t>(e.compressed_size)),
        put32(dir, static_cast<uint32_t>(e.uncompressed_size)), put16(dir, static_cast<uint32_t>(name.size()));
    put16(dir, 0), put16(dir, 0), put16(dir, 0), put16(dir, 0), put32(dir, 0), put32(dir, offset);
    dir.insert(dir.end(), name.begin(), name.end());
    ++count;
  }
  const auto dir_at = static_cast<uint32_t>(out.size());
  out.insert(out.end(), dir.begin(), dir.end());
  put32(out, 0x06054B50), put32(out, 0), put16(out, count), put16(out, count);
  put32(out, static_cast<uint32_t>(dir.size())), put32(out, dir_at), put16(out, 0);
  return out;
}

// The package's parts with a second copy of one part and a member whose name is not UTF-8.
ByteVec with_duplicate_and_latin1_names(const ByteVec& b) {
  std::vector<formats::zip::ZipWriteEntry> entries;
  for (const auto& [name, text] : test::parts_of(b)) {
    entries.push_back(*formats::zip::deflate_zip_entry(test::bytes_of(name), test::bytes_of(text), 0, 0x21));
  }
  entries.push_back(entries.back());
  entries.push_back(
      *formats::zip::deflate_zip_entry(test::bytes_of("notes/caf\xE9.txt"), test::bytes_of("latin-1 name"), 0, 0x21));
  return *formats::zip::write_zip_archive(entries, {});
}

struct Case {
  std::string name;  // the damaged file's name
  ByteVec bytes;
  std::vector<std::string> present;  // texts LibreOffice's conversion must hold
  std::vector<std::string> absent;
  std::vector<std::string> actions;  // action prefixes the repair must report
  bool complete = true;              // the package check must find nothing left
};

std::string ext_of(const std::string& name) { return name.substr(name.rfind('.') + 1); }

TEST(OfficeRepair, DamagedDocumentsOpenInLibreOffice) {
  const auto dir_opt = office_packages();
  ASSERT_TRUE(dir_opt) << "office fixtures need soffice, python3-docx and python3-openpyxl";
  ASSERT_TRUE(test::have_tool("unzip") && test::have_tool("7z"));
  const fs::path& dir = *dir_opt;
  const ByteVec doc = test::read_file(dir / "lo_doc.docx");
  const ByteVec sheet = test::read_file(dir / "lo_sheet.xlsx");
  const ByteVec deck = test::read_file(dir / "lo_deck.pptx");
  const std::string first_para = "Quarterly report of the lighthouse keepers";
  const std::string last_para = "Closing words of the keeper";

  std::vector<Case> cases = {
      {"cd_removed.docx", without_central_directory(doc), {first_para, last_para}, {}, {}},
      {"cd_removed.xlsx", without_central_directory(sheet), {"Keeper1,7,Harbour1", "Keeper200"}, {}, {}},
      {"cd_removed.pptx", without_central_directory(deck), {"Slide 1 title", "Slide 3 title"}, {}, {}},
      {"no_workbook.xlsx", test::read_file(dir / "no_workbook.xlsx"), {"Day1,3,Note1", "Day100"}, {},
       {"ooxml.workbook_synthesized:2 sheet(s)"}},
      {"no_document_rels.docx", test::read_file(dir / "no_document_rels.docx"), {first_para, last_para}, {},
       {"ooxml.rels_synthesized:word/_rels/document.xml.rels"}},
      {"no_content_types.docx", test::read_file(dir / "no_content_types.docx"), {first_para, last_para}, {},
       {"ooxml.content_types_synthesized"}},
      {"slide_removed.pptx", test::read_file(dir / "slide_removed.pptx"), {"Slide 1 title", "Slide 3 title"},
       {"Slide 2 title"}, {"ooxml.relationships_removed:ppt/_rels/presentation.xml.rels:1", "ooxml.dangling_references_removed:ppt/presentation.xml:1"}},
      {"cut_document.docx", test::read_file(dir / "cut_document.docx"), {first_para}, {last_para},
       {"ooxml.xml_part_closed:word/document.xml", "xml_tags_closed:"}},
      {"cut_sheet.xlsx", test::read_file(dir / "cut_sheet.xlsx"), {"Keeper1,7,Harbour1"}, {"Keeper200"},
       {"ooxml.xml_part_closed:xl/worksheets/sheet1.xml"}},
      {"descriptors.docx", with_wrong_descriptors(doc), {first_para, last_para}, {},
       {"zip.local_sizes_replaced_from_cd:word/document.xml"}},
      {"names.docx", with_duplicate_and_latin1_names(doc), {first_para, last_para}, {},
       {"zip.dropped_duplicate:word/styles.xml"}},
      {"py_doc_cd_removed.docx", without_central_directory(test::read_file(dir / "py_doc.docx")),
       {"Harbour log", "Entry 30"}, {}, {}},
      {"py_sheet_cd_removed.xlsx", without_central_directory(test::read_file(dir / "py_sheet.xlsx")),
       {"Day1,3,Note1", "Day100"}, {}, {}},
  };
  // Cut files: what survives depends on where the cut falls; LibreOffice must open whatever
  // keeps its main part.
  for (const auto& [stem, bytes, text] : {std::tuple{"lo_doc", doc, first_para}, std::tuple{"lo_sheet", sheet, std::string("Name,Amount,City")},
                                          std::tuple{"lo_deck", deck, std::string("Slide 1 title")}}) {
    const std::string ext = stem == std::string("lo_doc") ? "docx" : stem == std::string("lo_sheet") ? "xlsx" : "pptx";
    for (int percent : {40, 70, 95}) {
      cases.push_back({fmt::format("{}_cut{}.{}", stem, percent, ext), cut(bytes, percent), percent == 95 ? std::vector{text} : std::vector<std::string>{}, {}, {}, false});
    }
  }

  test::ScratchDir scratch;
  const fs::path in = scratch / "in";
  const fs::path out = scratch / "out";
  fs::create_directories(in);
  fs::create_directories(out);
  std::map<std::string, const Case*> converted;  // repaired file name -> case
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(in / c.name, c.bytes);
    auto outcome = repair_file_core((in / c.name).string(), out.string(), test::repair_call());
    if (!outcome && !c.complete) continue;  // nothing of this cut survived
    ASSERT_TRUE(outcome) << outcome.error().message;
    const fs::path repaired = outcome->outputs.at(0).path;
    for (const auto& want : c.actions) {
      EXPECT_TRUE(std::any_of(outcome->actions.begin(), outcome->actions.end(),
                              [&](const std::string& a) { return a.starts_with(want); }))
          << "missing action " << want;
    }
    EXPECT_TRUE(test::run_quiet("unzip -t " + test::quoted(repaired)));
    EXPECT_TRUE(test::run_quiet("7z t " + test::quoted(repaired)));
    const ByteVec bytes = test::read_file(repaired);
    const FileKind kind = ext_of(c.name) == "docx" ? FileKind::Docx : ext_of(c.name) == "xlsx" ? FileKind::Xlsx : FileKind::Pptx;
    const auto issues = ooxml::check_ooxml_structure(bytes, kind, CancelFlag());
    const bool has_main = std::none_of(issues.begin(), issues.end(), [](const std::string& i) {
      return i.starts_with("ooxml.required_part_missing:") && !i.ends_with("[Content_Types].xml") && !i.ends_with("_rels/.rels");
    });
    if (c.complete) {
      EXPECT_EQ(issues, std::vector<std::string>{});
    } else {
      for (const auto& i : issues) EXPECT_FALSE(i.starts_with("ooxml.xml_malformed") || i.starts_with("ooxml.part_damaged")) << i;
    }
    if (has_main) converted[repaired.filename().string()] = &c;
  }

  // One conversion per format, over all repaired documents at once.
  const fs::path pdf = scratch / "converted";
  fs::create_directories(pdf);
  const std::string profile = "-env:UserInstallation=file://" + (scratch / "profile").string();
  for (const auto& [ext, target] : {std::pair{"docx", "txt:Text (encoded):UTF8"}, std::pair{"xlsx", "csv"}, std::pair{"pptx", "odp"}}) {
    std::string files;
    for (const auto& [name, c] : converted) {
      if (ext_of(name) == ext) files += " " + test::quoted(out / name);
    }
    if (files.empty()) continue;
    EXPECT_TRUE(test::run_quiet(fmt::format("soffice '{}' --headless --convert-to '{}' --outdir {}{}", profile, target,
                                            test::quoted(pdf), files)));
  }
  std::string py_files;
  for (const auto& [name, c] : converted) {
    SCOPED_TRACE(name);
    const std::string stem = name.substr(0, name.rfind('.'));
    const std::string ext = ext_of(name);
    std::string text;
    if (ext == "docx") text = read_text(pdf / (stem + ".txt"));
    if (ext == "xlsx") text = read_text(pdf / (stem + ".csv"));
    if (ext == "pptx") text = command_output("unzip -p " + test::quoted(pdf / (stem + ".odp")) + " content.xml 2>/dev/null");
    EXPECT_FALSE(text.empty()) << "LibreOffice did not convert " << name;
    for (const auto& want : c->present) EXPECT_NE(text.find(want), std::string::npos) << want;
    for (const auto& gone : c->absent) EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    // A cut workbook may keep cells whose shared strings were lost, which openpyxl refuses.
    if (ext != "pptx" && c->complete) py_files += " " + test::quoted(out / name);
  }
  // python-docx and openpyxl open every repaired document and find its text.
  const std::string script =
      "import sys, docx, openpyxl\n"
      "for p in sys.argv[1:]:\n"
      "    if p.endswith('.docx'):\n"
      "        assert any(x.text.strip() for x in docx.Document(p).paragraphs), p\n"
      "    else:\n"
      "        wb = openpyxl.load_workbook(p)\n"
      "        assert wb.worksheets and wb.worksheets[0].max_row >= 1, p\n";
  test::write_file(scratch / "read.py", test::bytes_of(script));
  EXPECT_TRUE(vl::test::run_quiet(python() + " " + test::quoted(scratch / "read.py") + py_files));
}

TEST(OfficeRepair, CutRealPartsClose) {
  const auto dir_opt = office_packages();
  ASSERT_TRUE(dir_opt) << "office fixtures need soffice, python3-docx and python3-openpyxl";
  const auto doc = test::parts_of(test::read_file(*dir_opt / "lo_doc.docx")).at("word/document.xml");
  const auto sheet = test::parts_of(test::read_file(*dir_opt / "lo_sheet.xlsx")).at("xl/worksheets/sheet1.xml");
  for (const std::string* part : {&doc, &sheet}) {
    const size_t root_open = part->find('>', part->find("?>") + 2) + 1;  // after the root's start tag
    for (int percent = 1; percent < 100; percent += 3) {
      const size_t at = part->size() * static_cast<size_t>(percent) / 100;
      SCOPED_TRACE(fmt::format("cut at {} of {}", at, part->size()));
      const std::string cut_text = part->substr(0, at);
      const auto closed = xml::close_truncated_xml(test::bytes_of(cut_text));
      if (at < root_open) {
        EXPECT_FALSE(closed);
        continue;
      }
      ASSERT_TRUE(closed);
      EXPECT_GE(closed->closed, 1u);
      EXPECT_FALSE(xml::check_xml_wellformed(closed->bytes));
      const std::string text(closed->bytes.begin(), closed->bytes.end());
      // The input's own bytes up to a point, then nothing but end tags.
      size_t same = 0;
      while (same < text.size() && same < cut_text.size() && text[same] == cut_text[same]) ++same;
      while (same > 0 && text.compare(same, 2, "</") != 0) --same;
      EXPECT_GE(same, root_open);
      EXPECT_TRUE(std::regex_match(text.substr(same), std::regex("(</[^<>]+>)+")));
    }
  }
}

TEST(OfficeRepair, DataKeptAfterAFailedCheckIsNeverCalledSound) {
  // An entry whose CRC-32 fails but whose data decodes whole is kept so it can be read, and
  // named as damaged: the validator of the rebuilt archive does not call it sound.
  auto entries = test::package_entries({{"a.txt", "first"}, {"b.txt", "second"}});
  entries[1].crc32 ^= 1;
  auto out = zip::repair_zip(*formats::zip::write_zip_archive(entries, {}), CancelFlag());
  ASSERT_TRUE(out);
  const std::string tail(out->data.end() - 80, out->data.end());
  EXPECT_NE(tail.find("crc_mismatch_kept:1 damaged:b.txt"), std::string::npos);
  const auto report = formats::zip::validate_zip(out->data, FileKind::Zip, CancelFlag());
  EXPECT_EQ(report.status, IntegrityStatus::PartiallyValid);
  EXPECT_EQ(report.issues.front(), "2 entries: 1 ok, 1 damaged, 0 unverified");
  EXPECT_TRUE(std::find(report.issues.begin(), report.issues.end(), "zip.damaged_entry_kept: b.txt") != report.issues.end());
}

TEST(OfficeRepair, XmlPartWithGarbageUnderABadChecksumIsSalvagedNotShipped) {
  // The document's bytes were overwritten in the middle; the data still decodes (it is stored),
  // but as XML it breaks at the garbage. The copy holds what reads, closed, never the garbage.
  auto parts = test::docx_parts(
      "<w:body><w:p><w:r><w:t>Hello harbour</w:t></w:r></w:p><w:p><w:r><w:t>second line</w:t></w:r></w:p></w:body>");
  auto entries = test::package_entries(parts);
  auto& d = entries[2];
  d.data.assign(parts[2].second.begin(), parts[2].second.end());
  d.method = 0;
  d.compressed_size = d.uncompressed_size = d.data.size();
  const size_t second = parts[2].second.find("second line");
  std::fill(d.data.begin() + static_cast<std::ptrdiff_t>(second) - 12, d.data.begin() + static_cast<std::ptrdiff_t>(second) + 4,
            uint8_t{'<'});
  auto out = zip::repair_zip(*formats::zip::write_zip_archive(entries, {}), CancelFlag());
  ASSERT_TRUE(out) << out.error().message;
  auto has = [&](std::string_view a) { return std::find(out->actions.begin(), out->actions.end(), a) != out->actions.end(); };
  EXPECT_TRUE(has("zip.crc_mismatch_xml_salvaged:word/document.xml")) << joined_actions(out->actions);
  EXPECT_FALSE(has("zip.crc_mismatch_kept:word/document.xml"));
  const auto repaired = test::parts_of(out->data);
  const std::string& doc = repaired.at("word/document.xml");
  EXPECT_FALSE(xml::check_xml_wellformed(test::bytes_of(doc))) << doc;
  EXPECT_NE(doc.find("Hello harbour"), std::string::npos);
  EXPECT_EQ(doc.find("<<<<"), std::string::npos);
  // Still named as damaged, so the rebuilt archive is never called sound.
  EXPECT_NE(formats::zip::validate_zip(out->data, FileKind::Zip, CancelFlag()).status, IntegrityStatus::Validated);
}

// A sheet of an openpyxl workbook garbled inside one row the way a flipped bit garbles
// DEFLATE output (a number turned into bytes of other markup, still well-formed for a few
// bytes), its data then decoding whole under a failed checksum, or breaking off further on.
// The copy keeps the rows before that row and the cell of it that closed before the damage,
// every value as it was, and openpyxl opens it.
TEST(OfficeRepair, GarbledSheetKeepsOnlyTheRowsBeforeTheDamage) {
  const auto dir_opt = office_packages();
  ASSERT_TRUE(dir_opt) << "office fixtures need soffice, python3-docx and python3-openpyxl";
  test::ScratchDir scratch;
  const ByteVec original = test::read_file(*dir_opt / "py_sheet.xlsx");
  const std::string script =
      "import sys, openpyxl\n"
      "wb = openpyxl.load_workbook(sys.argv[1])\n"
      "rows = list(wb['Tides'].iter_rows(values_only=True))\n"
      "assert all(r == ('Day%d' % i, 3 * i, 'Note%d' % i) for i, r in enumerate(rows[:49], 1)), rows\n"
      "assert rows[49:] == [('Day50', None, None)], rows[49:]\n"
      "assert wb['Boats'].max_row == 20\n"
      "print(len(rows))\n";
  test::write_file(scratch / "read.py", test::bytes_of(script));
  for (const bool breaks_off : {false, true}) {
    SCOPED_TRACE(breaks_off ? "data breaks off" : "checksum fails");
    std::vector<formats::zip::ZipWriteEntry> entries;
    for (const auto& [name, text] : test::parts_of(original)) {
      auto e = *formats::zip::deflate_zip_entry(test::bytes_of(name), test::bytes_of(text), 0, 0x21);
      if (name == "xl/worksheets/sheet1.xml") {
        std::string garbled = text;
        const size_t value = garbled.find("<v>", garbled.find("<c r=\"B50\"")) + 3;
        ASSERT_EQ(garbled.compare(value, 8, "150</v><"), 0) << garbled.substr(value, 40);
        garbled.replace(value, 8, "4t></is>");
        const uint32_t stored_crc = e.crc32;
        e = *formats::zip::deflate_zip_entry(test::bytes_of(name), test::bytes_of(garbled), 0, 0x21);
        e.crc32 = stored_crc;
        if (breaks_off) {
          e.data.resize(e.data.size() * 9 / 10);
          e.compressed_size = e.data.size();
        }
      }
      entries.push_back(std::move(e));
    }
    const fs::path in = scratch / (breaks_off ? "broken.xlsx" : "garbled.xlsx");
    test::write_file(in, *formats::zip::write_zip_archive(entries, {}));
    fs::create_directories(scratch / "out");
    auto outcome = repair_file_core(in.string(), (scratch / "out").string(), test::repair_call());
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->outcome, RecoveryOutcome::PartiallyRecovered);
    const std::string salvaged = breaks_off ? "zip.xml_part_truncated_salvaged:xl/worksheets/sheet1.xml"
                                            : "zip.crc_mismatch_xml_salvaged:xl/worksheets/sheet1.xml";
    EXPECT_TRUE(std::find(outcome->actions.begin(), outcome->actions.end(), salvaged) != outcome->actions.end())
        << joined_actions(outcome->actions);
    const std::string rows = command_output(python() + " " + test::quoted(scratch / "read.py") + " " +
                                            test::quoted(outcome->outputs.at(0).path) + " 2>&1");
    EXPECT_EQ(rows, "50\n");
  }
}

// A document whose main part is lost is no document: the repair writes no copy of the rest
// and says why, whether the package repair ran over the parts left or no part of the
// document's own folder survived at all.
TEST(OfficeRepair, DocumentWithoutItsMainPartIsNoRepair) {
  const auto dir_opt = office_packages();
  ASSERT_TRUE(dir_opt) << "office fixtures need soffice, python3-docx and python3-openpyxl";
  const ByteVec doc = test::read_file(*dir_opt / "py_doc.docx");
  const std::string main_name = "word/document.xml";
  const auto name_at = static_cast<uint64_t>(std::search(doc.begin(), doc.end(), main_name.begin(), main_name.end()) - doc.begin());
  const auto header = formats::zip::read_local_header(doc, name_at - 30);
  ASSERT_TRUE(header && header->compressed_size > 10);
  const uint64_t data_at = header->data_start;
  ByteVec zeroed = doc;  // its compressed data overwritten with zeros, the rest intact
  std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(data_at), static_cast<std::ptrdiff_t>(header->compressed_size), uint8_t{0});
  const ByteVec cut(doc.begin(), doc.begin() + static_cast<std::ptrdiff_t>(data_at + 10));  // the file ends inside it
  test::ScratchDir scratch;
  for (const auto& [name, bytes] : {std::pair{"zeroed.docx", zeroed}, std::pair{"cut.docx", cut}}) {
    SCOPED_TRACE(name);
    const fs::path out = scratch / (std::string(name) + ".out");
    fs::create_directories(out);
    test::write_file(scratch / name, bytes);
    const auto outcome = repair_file_core((scratch / name).string(), out.string(), test::repair_call());
    ASSERT_FALSE(outcome) << joined_actions(outcome->actions);
    EXPECT_EQ(outcome.error().kind, ErrorKind::InvalidData);
    EXPECT_TRUE(outcome.error().message.starts_with("ooxml.main_part_missing: word/document.xml")) << outcome.error().message;
    EXPECT_TRUE(fs::is_empty(out));
  }
}

// A sound document whose main part deflates a thousandfold is sound: inspected Validated and
// repaired whole.
TEST(OfficeRepair, HighlyCompressibleMainPartIsKept) {
  const auto dir_opt = office_packages();
  ASSERT_TRUE(dir_opt) << "office fixtures need soffice, python3-docx and python3-openpyxl";
  const fs::path input = *dir_opt / "py_compressible.docx";
  test::ScratchDir scratch;
  const fs::path out = scratch / "out";
  fs::create_directories(out);
  const auto outcome = repair_file_core(input.string(), out.string(), test::repair_call());
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->outcome, RecoveryOutcome::Recovered) << joined_actions(outcome->actions);
  const auto report = inspect_file_core(input.string(), CancelFlag());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, IntegrityStatus::Validated) << report->summary;
}

// A document cut where its directory began, holding a workbook stored as it is: the workbook's
// end record is the last in the file but not the document's own, so the file is a cut DOCX,
// inspected and repaired as one, and no sheet of the workbook is taken for its content.
TEST(OfficeRepair, EmbeddedWorkbookIsNotTheDocument) {
  const auto dir_opt = office_packages();
  ASSERT_TRUE(dir_opt) << "office fixtures need soffice, python3-docx and python3-openpyxl";
  const fs::path input = *dir_opt / "embedded_cut.docx";
  const auto report = inspect_file_core(input.string(), CancelFlag());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->detected_type, FileKind::Docx);
  EXPECT_NE(report->status, IntegrityStatus::Validated);
  test::ScratchDir scratch;
  const fs::path out = scratch / "out";
  fs::create_directories(out);
  const auto outcome = repair_file_core(input.string(), out.string(), test::repair_call());
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_FALSE(outcome->outputs.empty());
  for (const auto& file : outcome->outputs) {
    EXPECT_EQ(fs::path(file.path).extension(), ".docx") << file.path;
  }
}

// A workbook made by LibreOffice that lost its shared strings, had them cut, or had its styles
// cut: the repaired copy opens in openpyxl with every number, the strings that survive, and
// the lost ones named.
TEST(OfficeRepair, WorkbooksWithLostStringsOrStylesOpen) {
  const auto dir_opt = office_packages();
  ASSERT_TRUE(dir_opt) << "office fixtures need soffice, python3-docx and python3-openpyxl";
  test::ScratchDir scratch;
  const auto parts = test::parts_of(test::read_file(*dir_opt / "lo_sheet.xlsx"));
  ASSERT_TRUE(parts.contains("xl/sharedStrings.xml") && parts.contains("xl/styles.xml"));
  const auto rebuilt = [&](const std::string& change, bool drop) {
    std::vector<test::Part> list;
    for (const auto& [name, text] : parts) {
      if (name == change && drop) continue;
      list.emplace_back(name, name == change ? text.substr(0, text.size() / 2) : text);
    }
    return test::package(list);
  };
  // A style sheet cut inside its list of cell formats and closed before the package is mended
  // (as the salvage of a part under a failed checksum leaves it): well-formed, but holding
  // fewer formats than its count, and fewer than a cell names; or lost with its entry while a
  // cell names a format.
  const auto replaced_once = [](std::string text, std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // A string table cut and closed before the package is mended: well-formed, with fewer
  // strings than its count says.
  const auto strings_closed = [&] {
    std::vector<test::Part> list;
    for (auto [name, text] : parts) {
      if (name == "xl/sharedStrings.xml") {
        const size_t half = text.find("<si>", text.size() / 2);
        if (half != std::string::npos) text = text.substr(0, half) + "</sst>";
      }
      list.emplace_back(name, text);
    }
    return test::package(list);
  };
  const auto formats_lost = [&](bool sheet_lost) {
    std::vector<test::Part> list;
    for (auto [name, text] : parts) {
      if (name == "xl/styles.xml" && sheet_lost) continue;
      if (name == "xl/styles.xml") text = replaced_once(text, "<cellXfs count=\"1\">", "<cellXfs count=\"4\">");
      if (name == "xl/worksheets/sheet1.xml") text = replaced_once(text, " s=\"0\"", " s=\"3\"");
      list.emplace_back(name, text);
    }
    return test::package(list);
  };
  const std::string script =
      "import sys, openpyxl\n"
      "ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
      "rows = list(ws.iter_rows(min_row=2, values_only=True))\n"
      "print(sum(1 for r in rows if isinstance(r[1], (int, float))), sum(1 for r in rows if r[0]))\n";
  test::write_file(scratch / "read.py", test::bytes_of(script));
  struct WorkbookCase {
    const char* what;
    ByteVec package;
    std::string action;
    int names_at_least;
    int names_at_most;
  };
  for (const WorkbookCase& c :
       {WorkbookCase{"strings lost", rebuilt("xl/sharedStrings.xml", true), "ooxml.shared_strings_lost:", 0, 0},
        WorkbookCase{"strings cut", rebuilt("xl/sharedStrings.xml", false), "ooxml.shared_strings_lost:", 50, 199},
        WorkbookCase{"styles cut", rebuilt("xl/styles.xml", false), "ooxml.styles_replaced:", 200, 200},
        WorkbookCase{"formats lost", formats_lost(false), "ooxml.styles_replaced:4 plain", 200, 200},
        WorkbookCase{"style sheet lost", formats_lost(true), "ooxml.styles_replaced:4 plain", 200, 200},
        WorkbookCase{"strings closed", strings_closed(), "ooxml.shared_strings_lost:", 50, 199}}) {
    SCOPED_TRACE(c.what);
    const auto out = zip::repair_zip(c.package, CancelFlag());
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(std::any_of(out->actions.begin(), out->actions.end(), [&](const std::string& a) { return a.starts_with(c.action); }))
        << joined_actions(out->actions);
    const fs::path file = scratch / "mended.xlsx";
    test::write_file(file, out->data);
    const std::string counts = command_output(python() + " " + test::quoted(scratch / "read.py") + " " + test::quoted(file));
    int numbers = -1, names = -1;
    ASSERT_EQ(std::sscanf(counts.c_str(), "%d %d", &numbers, &names), 2) << counts;
    EXPECT_EQ(numbers, 200);
    EXPECT_GE(names, c.names_at_least);
    EXPECT_LE(names, c.names_at_most);
  }
}

// A salvaged worksheet that still reads as XML, with junk in a number cell or in a cell
// reference: decoded under a failed checksum, or cut short by the archive's end. The copy keeps
// the cells before the junk, and openpyxl opens it.
TEST(OfficeRepair, WorksheetCellsNoReaderTakesAreCutFromASalvagedSheet) {
  const auto dir_opt = office_packages();
  ASSERT_TRUE(dir_opt) << "office fixtures need soffice, python3-docx and python3-openpyxl";
  const auto parts = test::parts_of(test::read_file(*dir_opt / "lo_sheet.xlsx"));
  const std::string sheet_name = "xl/worksheets/sheet1.xml";
  ASSERT_TRUE(parts.contains(sheet_name));
  struct JunkCase {
    const char* what;
    std::string from, to;
    bool cut;  // the archive ends inside the sheet, which it stores last; else its checksum fails
  };
  for (const JunkCase& c :
       {JunkCase{"number", "<c r=\"B100\" s=\"0\" t=\"n\"><v>693", "<c r=\"B100\" s=\"0\" t=\"n\"><v>69v>3", false},
        JunkCase{"reference", "<c r=\"B100\"", "<c r=\"B1#0\"", false},
        JunkCase{"number in a cut sheet", "<c r=\"B100\" s=\"0\" t=\"n\"><v>693",
                 "<c r=\"B100\" s=\"0\" t=\"n\"><v>69v>3", true}}) {
    SCOPED_TRACE(c.what);
    std::vector<test::Part> list;
    for (auto [name, text] : parts) {
      if (name == sheet_name) {
        const size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, c.from.size(), c.to);
      }
      list.emplace_back(name, text);
    }
    auto entries = test::package_entries(list);
    const auto is_sheet = [&](const auto& e) { return std::string(e.name.begin(), e.name.end()) == sheet_name; };
    ByteVec damaged;
    if (c.cut) {
      // Stored, so that the cut leaves readable text.
      const auto sheet = std::find_if(entries.begin(), entries.end(), is_sheet);
      std::rotate(sheet, sheet + 1, entries.end());
      auto& d = entries.back();
      const std::string& text =
          std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == sheet_name; })->second;
      d.data.assign(text.begin(), text.end());
      d.method = 0;
      d.compressed_size = d.uncompressed_size = d.data.size();
      damaged = *formats::zip::write_zip_archive(entries, {});
      const auto end = formats::zip::find_end_of_central_directory(damaged);
      damaged.resize(end->directory_offset - 30);
    } else {
      for (auto& e : entries) {
        if (is_sheet(e)) e.crc32 ^= 1;
      }
      damaged = *formats::zip::write_zip_archive(entries, {});
    }
    const auto out = zip::repair_zip(damaged, CancelFlag());
    ASSERT_TRUE(out) << out.error().message;
    const std::string action =
        (c.cut ? "zip.xml_part_truncated_salvaged:" : "zip.crc_mismatch_xml_salvaged:") + sheet_name;
    EXPECT_TRUE(std::find(out->actions.begin(), out->actions.end(), action) != out->actions.end())
        << joined_actions(out->actions);
    const std::string sheet = test::parts_of(out->data).at(sheet_name);
    EXPECT_FALSE(xml::check_xml_wellformed(test::bytes_of(sheet))) << sheet;
    EXPECT_NE(sheet.find("<c r=\"A100\""), std::string::npos);
    EXPECT_EQ(sheet.find("B100"), std::string::npos);
    EXPECT_EQ(sheet.find("B1#0"), std::string::npos);
    test::ScratchDir scratch;
    const fs::path file = scratch / "mended.xlsx";
    test::write_file(file, out->data);
    const std::string rows = command_output(
        python() + " -c " +
        test::quoted("import sys, openpyxl; print(openpyxl.load_workbook(sys.argv[1]).worksheets[0].max_row)") + " " +
        test::quoted(file));
    EXPECT_EQ(rows, "100\n");  // the row of the bad cell keeps the cells before it
  }
}

TEST(OfficeRepair, RebuildEdges) {
  // A cut XML part is salvaged closed, the package repaired, the comment written.
  auto parts = test::docx_parts();
  auto whole = test::package(parts);
  const auto dir = formats::zip::find_end_of_central_directory(whole);
  // Cut inside the document part's data: the archive ends there.
  ByteVec cut_doc(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(dir->directory_offset));
  {
    // Store the document uncompressed so that the cut leaves readable text.
    auto entries = test::package_entries(parts);
    std::rotate(entries.begin() + 2, entries.begin() + 3, entries.end());  // document last
    auto& d = entries.back();
    d.data.assign(parts[2].second.begin(), parts[2].second.end());
    d.method = 0;
    d.compressed_size = d.uncompressed_size = d.data.size();
    const ByteVec a = *formats::zip::write_zip_archive(entries, {});
    const auto end = formats::zip::find_end_of_central_directory(a);
    cut_doc.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(end->directory_offset - 30));
  }
  auto out = zip::repair_zip(cut_doc, CancelFlag());
  ASSERT_TRUE(out);
  auto has = [&](std::string_view a) { return std::find(out->actions.begin(), out->actions.end(), a) != out->actions.end(); };
  EXPECT_TRUE(has("zip.xml_part_truncated_salvaged:word/document.xml"));
  EXPECT_TRUE(has("zip.partial_reconstruction:1 part(s)"));
  const auto repaired = test::parts_of(out->data);
  EXPECT_NE(repaired.at("word/document.xml").find("Hello harbour"), std::string::npos);
  const std::string tail(out->data.end() - 200, out->data.end());
  EXPECT_NE(tail.find("Vellarn:partial-reconstruction xml_tags_closed:"), std::string::npos);

  // A plain OPC package whose content types could not be recovered gets new ones.
  auto plain = test::package_entries({{"[Content_Types].xml", "<Types/>"}, {"data/a.xml", "<a/>"}});
  plain[0].crc32 ^= 1;
  plain[0].data.assign(3, 0);  // not even decodable
  out = zip::repair_zip(*formats::zip::write_zip_archive(plain, {}), CancelFlag());
  ASSERT_TRUE(out);
  EXPECT_TRUE(has("ooxml.content_types_synthesized"));
  EXPECT_TRUE(has("zip.entries_not_recovered:1"));
  const std::string plain_tail(out->data.end() - 22, out->data.end());
  EXPECT_EQ(plain_tail.substr(20, 2), std::string(2, '\0'));  // no comment

  // A central directory that cannot be read is dropped: the walk still rebuilds the archive.
  ByteVec broken = test::package({{"a.txt", "one"}, {"b.txt", "two"}});
  const auto end = formats::zip::find_end_of_central_directory(broken);
  broken[end->directory_offset] = 'X';
  out = zip::repair_zip(broken, CancelFlag());
  ASSERT_TRUE(out);
  EXPECT_TRUE(has("zip.rebuilt_archive:2 entries"));
}

// A workbook of large sheets behind a lost central directory: the repair decodes each sheet
// once, and the verdicts it gives the copy it wrote are those a fresh check of that copy gives,
// an invalid UTF-8 sheet among them.
TEST(OfficeRepair, LargeMembersOfTheCopyAreJudgedAsAFreshCheckJudgesThem) {
  std::string pad;
  for (uint8_t b : test::noise_bytes(200'000)) pad += fmt::format("{:02x}", b);
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"" +
                         std::string(ooxml::kOfficeRelsNs) + "\"";
  const std::vector<test::Part> parts = {
      {"[Content_Types].xml",
       ooxml::write_content_types(std::vector<std::string>{"xl/workbook.xml", "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"})},
      {"_rels/.rels", test::rels({{"rId1", test::office("officeDocument"), "xl/workbook.xml"}})},
      {"xl/workbook.xml", "<?xml version=\"1.0\"?><workbook " + ns +
                              "><sheets><sheet name=\"A\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"B\" sheetId=\"2\" "
                              "r:id=\"rId2\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       test::rels({{"rId1", test::office("worksheet"), "worksheets/sheet1.xml"}, {"rId2", test::office("worksheet"), "worksheets/sheet2.xml"}})},
      {"xl/worksheets/sheet1.xml", "<worksheet " + ns + "><sheetData/><!--" + pad + "\xC3(--></worksheet>"},
      {"xl/worksheets/sheet2.xml", "<worksheet " + ns + "><sheetData/><!--" + pad + "--><hyperlinks><hyperlink ref=\"A1\" "
                                   "r:id=\"rId1\"/></hyperlinks></worksheet>"},
      {"xl/worksheets/_rels/sheet2.xml.rels", test::rels({{"rId1", test::office("hyperlink"), "https://example.org/", "External"}})},
  };
  ByteVec damaged = test::package(parts);
  for (size_t i = 0; i + 4 <= damaged.size(); ++i) {
    if (damaged[i] == 'P' && damaged[i + 1] == 'K' && damaged[i + 2] == 1 && damaged[i + 3] == 2) damaged[i + 2] = 9;
  }
  test::ScratchDir dir;
  test::write_file(dir.path() / "book.xlsx", damaged);
  auto outcome = repair_file_core((dir.path() / "book.xlsx").string(), dir.path().string(), test::repair_call());
  ASSERT_TRUE(outcome) << outcome.error().message;
  const ByteVec copy = test::read_file(outcome->outputs.front().path);
  ASSERT_GT(copy.size(), 2 * formats::zip::kMemberFactsMinBytes);

  formats::ValidationReport fresh = formats::validate_structure(copy, FileKind::Xlsx, CancelFlag());
  const auto package_issues = formats::ooxml::check_ooxml_structure(copy, FileKind::Xlsx, CancelFlag());
  fresh.issues.insert(fresh.issues.end(), package_issues.begin(), package_issues.end());
  if (!package_issues.empty() && fresh.status == IntegrityStatus::Validated) fresh.status = IntegrityStatus::PartiallyValid;
  EXPECT_EQ(outcome->after.issues, fresh.issues);
  EXPECT_EQ(outcome->after.status, fresh.status);
  EXPECT_NE(std::find(fresh.issues.begin(), fresh.issues.end(),
                      "ooxml.xml_malformed: xl/worksheets/sheet1.xml: not valid UTF-8"),
            fresh.issues.end())
      << joined_actions(fresh.issues);
}

// Sheets too long to be held once checked are decoded again by each step that reads them:
// the cells that name lost shared strings are emptied, the style sheet that was cut is
// replaced with as many formats as the sheets name, and a reference to a relationship that
// is gone is taken out, exactly as they would be in short sheets. A sheet no step rewrites is
// copied as it was. Repaired through the entry point (the inspection decodes the sheets once
// for the package repair and the checks), and in memory with no scope open.
TEST(OfficeRepair, LongSheetsNotHeldAreReadAgainByTheStepsThatRewriteThem) {
  std::string pad;
  for (uint8_t b : test::noise_bytes(600'000)) pad += fmt::format("{:02x}", b);
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"" +
                         std::string(ooxml::kOfficeRelsNs) + "\"";
  const std::string sheet1 = "<worksheet " + ns + "><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c>"
                             "<c r=\"B1\" s=\"3\" t=\"s\"><v>7</v></c></row></sheetData><!--" + pad + "--></worksheet>";
  const std::string sheet2 = "<worksheet " + ns + "><sheetData><row r=\"1\"><c r=\"A1\" s=\"5\"><v>1</v></c></row>"
                             "</sheetData><!--" + pad + "--><drawing r:id=\"rId5\"/></worksheet>";
  const std::string sheet3 = "<worksheet " + ns + "><sheetData><row r=\"1\"><c r=\"A1\"><v>2</v></c></row>"
                             "</sheetData><!--" + pad + "--></worksheet>";
  std::vector<test::Part> parts = {
      {"[Content_Types].xml", ooxml::write_content_types(std::vector<std::string>{
                                  "xl/workbook.xml", "xl/styles.xml", "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml",
                                  "xl/worksheets/sheet3.xml"})},
      {"_rels/.rels", test::rels({{"rId1", test::office("officeDocument"), "xl/workbook.xml"}})},
      {"xl/workbook.xml", "<?xml version=\"1.0\"?><workbook " + ns +
                              "><sheets><sheet name=\"A\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"B\" sheetId=\"2\" "
                              "r:id=\"rId2\"/><sheet name=\"C\" sheetId=\"3\" r:id=\"rId3\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       test::rels({{"rId1", test::office("worksheet"), "worksheets/sheet1.xml"},
                   {"rId2", test::office("worksheet"), "worksheets/sheet2.xml"},
                   {"rId3", test::office("worksheet"), "worksheets/sheet3.xml"},
                   {"rId4", test::office("styles"), "styles.xml"}})},
      {"xl/styles.xml", "<?xml version=\"1.0\"?><styleSheet " + ns + "><fonts count=\"1\"><font>"},
      {"xl/worksheets/sheet1.xml", sheet1},
      {"xl/worksheets/sheet2.xml", sheet2},
      {"xl/worksheets/_rels/sheet2.xml.rels", test::rels({{"rId5", test::office("drawing"), "../drawings/drawing1.xml"}})},
      {"xl/worksheets/sheet3.xml", sheet3},
  };
  ByteVec damaged = test::package(parts);
  const auto end = formats::zip::find_end_of_central_directory(damaged);
  for (size_t i = end->directory_offset; i + 4 <= damaged.size(); ++i) {
    if (damaged[i] == 'P' && damaged[i + 1] == 'K' && damaged[i + 2] == 1 && damaged[i + 3] == 2) damaged[i + 2] = 9;
  }
  test::ScratchDir dir;
  test::write_file(dir.path() / "book.xlsx", damaged);
  auto outcome = repair_file_core((dir.path() / "book.xlsx").string(), dir.path().string(), test::repair_call());
  ASSERT_TRUE(outcome) << outcome.error().message;
  const ByteVec copy = test::read_file(outcome->outputs.front().path);
  auto in_memory = zip::repair_zip(damaged, CancelFlag());
  ASSERT_TRUE(in_memory) << in_memory.error().message;
  EXPECT_EQ(copy, in_memory->data);

  const auto& actions = outcome->actions;
  for (const std::string expected : {"ooxml.shared_strings_lost:2 cell(s) emptied: A1 B1",
                                     "ooxml.styles_replaced:6 plain cell format(s)",
                                     "ooxml.relationships_removed:xl/worksheets/_rels/sheet2.xml.rels:1",
                                     "ooxml.dangling_references_removed:xl/worksheets/sheet2.xml:1"}) {
    EXPECT_NE(std::find(actions.begin(), actions.end(), expected), actions.end()) << expected << "\n"
                                                                                   << joined_actions(actions);
  }
  const auto repaired = test::parts_of(copy);
  const std::string& s1 = repaired.at("xl/worksheets/sheet1.xml");
  EXPECT_NE(s1.find("<c r=\"A1\"/><c r=\"B1\" s=\"3\"/>"), std::string::npos);
  EXPECT_EQ(s1.find("t=\"s\""), std::string::npos);
  const std::string& s2 = repaired.at("xl/worksheets/sheet2.xml");
  EXPECT_EQ(s2.find("rId5"), std::string::npos);
  EXPECT_NE(s2.find(pad), std::string::npos);
  EXPECT_EQ(repaired.at("xl/worksheets/sheet3.xml"), sheet3);
  EXPECT_NE(repaired.at("xl/styles.xml").find("<cellXfs count=\"6\">"), std::string::npos);
}

// A workbook whose central directory was cut, one sheet with a cell naming a shared string
// that is gone, the sheet padded to `pad_bytes` with a comment of hex digits (which deflate
// halves, so the reader's ratio guard keeps out of it).
ByteVec cut_book_with_padded_sheet(size_t pad_bytes) {
  const ByteVec noise = test::noise_bytes(pad_bytes / 2);
  std::string pad;
  pad.reserve(noise.size() * 2);
  for (const uint8_t b : noise) {
    pad += "0123456789abcdef"[b >> 4];
    pad += "0123456789abcdef"[b & 15];
  }
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"" +
                         std::string(ooxml::kOfficeRelsNs) + "\"";
  const std::string sheet = "<worksheet " + ns + "><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"
                            "</sheetData><!--" + pad + "--></worksheet>";
  const std::vector<test::Part> parts = {
      {"[Content_Types].xml", ooxml::write_content_types(std::vector<std::string>{
                                  "xl/workbook.xml", "xl/worksheets/sheet1.xml", "xl/sharedStrings.xml"})},
      {"_rels/.rels", test::rels({{"rId1", test::office("officeDocument"), "xl/workbook.xml"}})},
      {"xl/workbook.xml", "<?xml version=\"1.0\"?><workbook " + ns +
                              "><sheets><sheet name=\"A\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      // The string table the sheet's cells name is declared, and lost with the cut.
      {"xl/_rels/workbook.xml.rels", test::rels({{"rId1", test::office("worksheet"), "worksheets/sheet1.xml"},
                                                 {"rId2", test::office("sharedStrings"), "sharedStrings.xml"}})},
      {"xl/worksheets/sheet1.xml", sheet},
  };
  ByteVec damaged = test::package(parts);
  const auto end = formats::zip::find_end_of_central_directory(damaged);
  damaged.resize(end->directory_offset);
  return damaged;
}

// A sheet longer than the package repair decodes (but within what the checks read) was passed
// over unread: its cells kept naming shared strings that were gone. The inspection's decode
// judges it, and its cells are emptied and named as in a short sheet.
TEST(OfficeRepair, SheetAboveThePartLimitIsMendedLikeAShortOne) {
  constexpr size_t kRepairDecodes = 33'554'432;  // the longest part the package repair decodes
  test::ScratchDir dir;
  test::write_file(dir.path() / "book.xlsx", cut_book_with_padded_sheet(kRepairDecodes + 131'072));
  auto outcome = repair_file_core((dir.path() / "book.xlsx").string(), dir.path().string(), test::repair_call());
  ASSERT_TRUE(outcome) << outcome.error().message;
  const auto& actions = outcome->actions;
  EXPECT_NE(std::find(actions.begin(), actions.end(), "ooxml.shared_strings_lost:1 cell(s) emptied: A1"), actions.end())
      << joined_actions(actions);
  const std::string repaired = test::parts_of(test::read_file(outcome->outputs.front().path)).at("xl/worksheets/sheet1.xml");
  EXPECT_EQ(repaired.find("t=\"s\""), std::string::npos);
  EXPECT_NE(repaired.find("<c r=\"A1\"/>"), std::string::npos);
  // The copy holds what was lost in its findings, and nothing else.
  EXPECT_EQ(outcome->after.issues,
            (std::vector<std::string>{"5 entries: 5 ok, 0 damaged, 0 unverified", "zip.contains_reconstructed_parts",
                                      "content_loss:ooxml.shared_strings_lost:1 cell(s) emptied: A1"}))
      << joined_actions(outcome->after.issues);
}

// A sound workbook whose one sheet is longer than anything here decodes whole and holds its
// text inline (openpyxl's way) never had a string table: nothing of it is lost.
TEST(OfficeRepair, LongSheetWithoutAStringTableLostNone) {
  const auto dir = ::vl::test::fixture_folder("make_large_sheet_packages.sh", "large_sheet");
  ASSERT_TRUE(dir) << "large sheet fixtures need python3-openpyxl";
  test::ScratchDir out;
  auto outcome = repair_file_core((*dir / "sound.xlsx").string(), out.path().string(), test::repair_call());
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->outcome, RecoveryOutcome::Recovered) << joined_actions(outcome->actions);
}

// A sheet longer than anything here decodes whole keeps its cells, those naming the lost
// strings too: the copy says so and does not pass for whole.
TEST(OfficeRepair, SheetTooLargeToMendKeepsTheCopyFromPassingForWhole) {
  constexpr size_t kReaderKeeps = 50'331'648;  // the longest member the part reader keeps
  test::ScratchDir dir;
  test::write_file(dir.path() / "book.xlsx", cut_book_with_padded_sheet(kReaderKeeps + 131'072));
  auto outcome = repair_file_core((dir.path() / "book.xlsx").string(), dir.path().string(), test::repair_call());
  ASSERT_TRUE(outcome) << outcome.error().message;
  const std::string told =
      "ooxml.shared_strings_lost:cells of xl/worksheets/sheet1.xml not emptied: the sheet is too large to mend";
  EXPECT_NE(std::find(outcome->actions.begin(), outcome->actions.end(), told), outcome->actions.end())
      << joined_actions(outcome->actions);
  EXPECT_NE(outcome->after.status, IntegrityStatus::Validated) << joined_actions(outcome->after.issues);
}

}  // namespace
}  // namespace vl::repair
