// The ZIP part reader, the OOXML package check and the ZIP structure check on packages whose
// XML part is longer than a part may keep: the part is judged by its whole stream and its
// whole text, not by the start that is kept, or said to be unchecked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "formats/ooxml/check.h"
#include "formats/zip/parts.h"
#include "formats/zip/validate.h"
#include "repair/repair_support.h"

namespace vl::formats {
namespace {

TEST(OoxmlCheck, SheetLongerThanKeptIsJudgedByItsWholeStream) {
  const auto dir = ::vl::test::fixture_folder("make_large_sheet_packages.sh", "large_sheet");
  ASSERT_TRUE(dir) << "the large sheet fixtures need python3-openpyxl";
  const std::string sheet = "xl/worksheets/sheet1.xml";
  struct Case {
    const char* file;
    bool whole;
    std::vector<std::string> issues;
  };
  const Case cases[] = {
      {"sound.xlsx", true, {}},
      {"flipped.xlsx", false, {"ooxml.part_damaged:" + sheet}},
      {"tail_malformed.xlsx", true, {"ooxml.xml_malformed:" + sheet}},
      {"tail_reference.xlsx", true, {"ooxml.dangling_reference:" + sheet + ":rId9"}},
      // One piece of markup longer than the check holds while it reads.
      {"long_comment.xlsx", true, {"ooxml.part_too_large_to_check:" + sheet}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const ::vl::repair::test::ByteVec bytes = ::vl::repair::test::read_file(*dir / c.file);
    const auto parts = zip::read_zip_parts(bytes, [&](std::string_view name) { return name == sheet; }, CancelFlag());
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 1u);
    // Either way only the start is kept, and the kept start is never taken for the whole.
    EXPECT_FALSE(parts->front().complete);
    EXPECT_EQ(parts->front().oversized, c.whole);
    EXPECT_EQ(parts->front().data.size(), zip::kMaxPartBytes);
    EXPECT_EQ(ooxml::check_ooxml_structure(bytes, FileKind::Xlsx, CancelFlag()), c.issues);
  }
}

// The ZIP structure check keeps members up to 16 MiB; a longer XML part that is not one of the
// members it looks up by name is judged as it is decoded, and never passes unread.
TEST(ZipCheck, LongXmlPartsBesideTheNamedMembersAreJudgedWhole) {
  const auto longer = ::vl::test::fixture_folder("make_long_xml_part_packages.sh", "long_xml_part");
  ASSERT_TRUE(longer) << "the long part fixtures need python3-openpyxl and python3-docx";
  const auto longest = ::vl::test::fixture_folder("make_large_sheet_packages.sh", "large_sheet");
  ASSERT_TRUE(longest) << "the large sheet fixtures need python3-openpyxl";
  struct Case {
    std::filesystem::path file;
    FileKind kind;
    IntegrityStatus status;
    std::string issue;  // the start of the one container issue, or nothing
  };
  const std::string sheet2 = "xl/worksheets/sheet2.xml", sheet1 = "xl/worksheets/sheet1.xml";
  const Case cases[] = {
      // Past what the check keeps (kept whole by the part reader).
      {*longer / "sheet2_sound.xlsx", FileKind::Xlsx, IntegrityStatus::Validated, ""},
      {*longer / "sheet2_tail_malformed.xlsx", FileKind::Xlsx, IntegrityStatus::PartiallyValid,
       "ooxml.xml_malformed: " + sheet2 + ": "},
      {*longer / "sheet2_tail_not_utf8.xlsx", FileKind::Xlsx, IntegrityStatus::PartiallyValid,
       "ooxml.xml_malformed: " + sheet2 + ": not valid UTF-8"},
      {*longer / "styles_tail_malformed.docx", FileKind::Docx, IntegrityStatus::PartiallyValid,
       "ooxml.xml_malformed: word/styles.xml: "},
      // Past what the part reader keeps too: judged in pieces as it is decoded.
      {*longest / "sound.xlsx", FileKind::Xlsx, IntegrityStatus::Validated, ""},
      {*longest / "tail_malformed.xlsx", FileKind::Xlsx, IntegrityStatus::PartiallyValid,
       "ooxml.xml_malformed: " + sheet1 + ": "},
      // One piece of markup longer than the check holds while it reads: unchecked, and said so.
      {*longest / "long_comment.xlsx", FileKind::Xlsx, IntegrityStatus::PartiallyValid,
       "ooxml.part_too_large_to_check: " + sheet1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const ::vl::repair::test::ByteVec bytes = ::vl::repair::test::read_file(c.file);
    const ValidationReport report = zip::validate_zip(bytes, c.kind, CancelFlag());
    EXPECT_EQ(report.status, c.status);
    ASSERT_FALSE(report.issues.empty());
    EXPECT_TRUE(report.issues.front().ends_with(" ok, 0 damaged, 0 unverified")) << report.issues.front();
    const std::vector<std::string> found(report.issues.begin() + 1, report.issues.end());
    if (c.issue.empty()) {
      EXPECT_TRUE(found.empty()) << found.front();
    } else {
      EXPECT_EQ(found.size(), 1u);
      EXPECT_TRUE(!found.empty() && found.front().starts_with(c.issue)) << (found.empty() ? "" : found.front());
    }
  }
}

}  // namespace
}  // namespace vl::formats
