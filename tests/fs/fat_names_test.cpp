// FAT names: the CP949 Hangul table against iconv, short-name rendering, long names of
// deleted entries, and dates.
#include <gtest/gtest.h>

#include "domain/text.h"
#include "fs/fat/cp949.h"
#include "fs/fat/dirent.h"
#include "fs/fs_fixture_util.h"

namespace vl::fs::fat {
namespace {

// Three steps: write the syllables to a file, have iconv convert it, then walk both sequences in
// step. The count at the end closes the gap the walk leaves, since the walk alone cannot notice
// surplus table entries.
TEST(FatCp949, TableAgreesWithIconvForEveryHangulSyllable) {
  if (!vl::test::have_tool("iconv")) GTEST_SKIP() << "iconv is not installed";
  // iconv encodes every syllable U+AC00..U+D7A3, one per line, to its CP949 pair; the table
  // must decode exactly that pair to the syllable, and hold no other pair.
  const auto dir = std::filesystem::path(VL_BINARY_DIR) / "fixtures";
  std::filesystem::create_directories(dir);
  const auto in = dir / "hangul-syllables.txt";
  {
    // The stream lives in its own block so that it is flushed and closed before iconv opens the
    // file.
    std::ofstream out(in, std::ios::binary);
    for (uint32_t cp = 0xAC00; cp <= 0xD7A3; ++cp) {
      std::string s;
      append_utf8(s, cp);
      out << s << "\n";
    }
  }
  auto text = vl::test::run_capture("iconv -f UTF-8 -t CP949 " + vl::test::quoted(in.string()));
  ASSERT_TRUE(text);
  std::istringstream lines(*text);
  std::string line;
  for (uint32_t cp = 0xAC00; cp <= 0xD7A3; ++cp) {
    // Stops at the first missing line, since line n must belong to syllable 0xAC00 + n for the
    // comparison to mean anything.
    ASSERT_TRUE(std::getline(lines, line));
    ASSERT_EQ(line.size(), 2u) << std::hex << cp;
    EXPECT_EQ(cp949_hangul(static_cast<uint8_t>(line[0]), static_cast<uint8_t>(line[1])), cp) << std::hex << cp;
  }
  size_t entries = 0;
  for (const auto& row : kCp949Hangul) {
    // A zero cell means that the byte pair has no syllable.
    for (uint16_t v : row) entries += v != 0;
  }
  // 0xD7A3 - 0xAC00 + 1 = 11172, one cell for each syllable matched above.
  EXPECT_EQ(entries, 11'172u);
  EXPECT_EQ(cp949_hangul(0xB0, 0xA1), 0xAC00);  // KS X 1001
  EXPECT_EQ(cp949_hangul(0x81, 0x41), 0xAC02);  // the extension
  EXPECT_EQ(cp949_hangul(0xC9, 0xA1), std::nullopt);
}

// name11 is copied without a length check, so it must fit e.name: eight base characters and three
// extension characters, padded with spaces.
std::string render(std::string_view name11, uint8_t case_flags = 0, bool deleted = false) {
  FatDirEntry e;
  std::copy(name11.begin(), name11.end(), e.name.begin());
  e.case_flags = case_flags;
  return format_short_name(e, deleted);
}

TEST(FatShortNames, Rendering) {
  using namespace std::string_view_literals;
  // Bit 0x08 lowers the base and 0x10 the extension; 0x18 sets both, while the last case sets 0x08
  // and keeps TXT in capitals.
  EXPECT_EQ(render("FOO     TXT", 0x18), "foo.txt");
  EXPECT_EQ(render("README     "), "README");
  EXPECT_EQ(render("\xE5OO     TXT"sv, 0, true), "_OO.TXT");
  EXPECT_EQ(render("\x05OO     TXT"sv), "_xE5OO.TXT");  // 0x05 stands for a leading 0xE5
  EXPECT_EQ(render("\xB0\xA1\x81\x41    TXT"sv), "\xEA\xB0\x80\xEA\xB0\x82.TXT");  // U+AC00, U+AC02
  EXPECT_EQ(render("AB\xC9\xA1    TXT"sv), "AB_xC9_xA1.TXT");
  EXPECT_EQ(render("A\x7F      TXT"sv, 0x08), "a_x7F.TXT");
}

// Fewer than 13 units get a zero terminator and 0xFFFF padding: "me.txt" fills units 0 to 5, unit
// 6 is zero, and 7 to 12 stay 0xFFFF. A full 13 units has no terminator.
LfnPart part(uint8_t ordinal, std::u16string_view units, uint8_t checksum) {
  LfnPart p;
  p.ordinal = ordinal;
  p.checksum = checksum;
  p.units.fill(0xFFFF);
  size_t i = 0;
  for (; i < units.size() && i < 13; ++i) p.units[i] = units[i];
  if (i < 13) p.units[i] = 0;
  return p;
}

TEST(FatLongNames, LiveAndDeletedAssembly) {
  FatDirEntry e;
  const std::string_view shortname = "LONGNA~1TXT";
  std::copy(shortname.begin(), shortname.end(), e.name.begin());
  const uint8_t sum = lfn_checksum(e.name);
  {
    LfnAccumulator a;
    // Parts are pushed in directory order, last piece first. 0x42 is ordinal 2 with the last-part
    // bit 0x40.
    push_lfn_part(a, part(0x42, u"me.txt", sum));
    push_lfn_part(a, part(0x01, u"A long filena", sum));
    EXPECT_EQ(match_live_lfn(a, e), std::optional<std::string>("A long filename.txt"));
  }
  {
    LfnAccumulator a;
    push_lfn_part(a, part(0x42, u"me.txt", sum));
    push_lfn_part(a, part(0x01, u"A long filena", static_cast<uint8_t>(sum + 1)));
    EXPECT_EQ(match_live_lfn(a, e), std::nullopt) << "a part with another checksum breaks the name";
  }
  {
    // Deleted: ordinals read 0xE5 and the short name lost its first byte.
    LfnAccumulator a;
    push_lfn_part(a, part(0xE5, u"me.txt", sum));
    push_lfn_part(a, part(0xE5, u"A long filena", sum));
    FatDirEntry d = e;
    // sum was computed over the intact name, so a checksum taken directly over d.name no longer
    // equals it.
    d.name[0] = kDeletedMark;
    EXPECT_EQ(finish_lfn_for_deleted(a, d), std::optional<std::string>("A long filename.txt"));
  }
  for (std::u16string_view bad : {std::u16string_view(u"a:b"), std::u16string_view(u".."),
                                  std::u16string_view(u"tab\there")}) {
    LfnPart p = part(0x41, bad, 0);
    EXPECT_EQ(assemble_lfn_name(std::span(&p, 1)), std::nullopt);
  }
  LfnPart gap = part(0x41, u"ab", 0);
  gap.units[1] = 0xFFFF;  // 0xFFFF before the terminator
  EXPECT_EQ(assemble_lfn_name(std::span(&gap, 1)), std::nullopt);
}

TEST(FatDates, Decoding) {
  EXPECT_EQ(decode_fat_datetime(0x0021, 0, 0), 315'532'800);
  // The third argument counts 10 ms steps: 150 is 1.5 s, and the half second is dropped.
  EXPECT_EQ(decode_fat_datetime(0x0021, 0, 150), 315'532'801);
  EXPECT_EQ(decode_fat_datetime(0, 0, 0), std::nullopt);
  // February 30, 1981 (a common year) is March 2.
  const uint16_t feb30 = static_cast<uint16_t>((1 << 9) | (2 << 5) | 30);
  const uint16_t mar2 = static_cast<uint16_t>((1 << 9) | (3 << 5) | 2);
  EXPECT_EQ(decode_fat_datetime(feb30, 0, 0), decode_fat_datetime(mar2, 0, 0));
  EXPECT_EQ(decode_fat_datetime(static_cast<uint16_t>((13 << 5) | 1), 0, 0), std::nullopt);
}

}  // namespace
}  // namespace vl::fs::fat
