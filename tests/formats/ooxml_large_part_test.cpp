// The ZIP part reader and the OOXML package check on workbooks whose sheet is longer than a
// part may keep: the sheet is judged by its whole stream and its whole text, not by the
// start that is kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/ooxml/check.h"
#include "formats/zip/parts.h"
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

}  // namespace
}  // namespace vl::formats
