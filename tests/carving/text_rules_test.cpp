/*
 * Checks the rules that turn raw metadata into text fit for naming a carved file: dates, file
 * names, XML elements, entities, ID3 and UTF-16 text, and the bounded read that fetches bytes from
 * a source. The functions are independent of each other and share no state. Unusable input mostly
 * gives nullopt, while an entity that cannot be decoded stays in the text as it was.
 */
#include <gtest/gtest.h>

#include "carving/text_rules.h"
#include "support/memory_source.h"

namespace vl::carving {
namespace {

// A date without a time gets midnight, but a year and month alone are refused, as are month 13 and
// hour 24. Unix times have their own lower limit at the start of 1990, and INT64_MAX must give
// nullopt, not an overflow.
TEST(MetadataDateTest, ParseAndFormat) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"2021:03:04 12:34:56", "20210304_123456"},
      {"2021-03-04T12:34:56Z", "20210304_123456"},
      {"2021-03-04", "20210304_000000"},
      {"1899-12-31", std::nullopt},
      {"2021-13-01", std::nullopt},
      {"2021-03", std::nullopt},
      {"2021-03-04 24:00:00", std::nullopt},
      {"99999999999-01-01", std::nullopt},
      {"0000:00:00 00:00:00", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_metadata_date(text), want) << text;
  EXPECT_EQ(format_unix_date(1'517'155'200), "20180128_160000");
  EXPECT_EQ(format_unix_date(631'152'000), "19900101_000000");
  EXPECT_EQ(format_unix_date(631'151'999), std::nullopt);  // 1989
  EXPECT_EQ(format_unix_date(-1), std::nullopt);
  EXPECT_EQ(format_unix_date(INT64_MAX), std::nullopt);
}

// Reserved Windows device names get an underscore in any letter case, even with an extension, but
// COM10 is not one of them. Control and zero-width characters vanish, runs of white space become
// one space, and a name with nothing left gives nullopt.
TEST(FinishCarvedNameTest, MakesSafeNames) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"CON", "_CON.pdf"},
      {"con.txt", "_con.txt.pdf"},
      {"lpt7", "_lpt7.pdf"},
      {"COM10", "COM10.pdf"},
      {"???", std::nullopt},
      {"  ", std::nullopt},
      {" a \t  b\t\tc  ", "a b c.pdf"},
      {"Q3 Report: Sales/Costs", "Q3 Report_ Sales_Costs.pdf"},
      {"..hidden. ", "hidden.pdf"},
      {"a\x01" "b\xE2\x80\x8B" "c", "abc.pdf"},
      {"x\xC2\xA0\xE3\x80\x80y", "x y.pdf"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(finish_carved_name(text, "pdf"), want) << text;
  // The text has 122 characters. Cut to 120 it ends in a space, which must be trimmed after the
  // cut, leaving 119 letters before the extension.
  const std::string long_text = std::string(119, 'a') + " .b";
  EXPECT_EQ(finish_carved_name(long_text, "pdf"), std::string(119, 'a') + ".pdf");
  // 130 letters are cut to 120, and ".x" makes 122: the limit does not count the extension.
  EXPECT_EQ(finish_carved_name(std::string(130, 'z'), "x")->size(), 122u);
}

TEST(XmlTextTest, ElementsMetaAndEntities) {
  const std::string core =
      "<cp:coreProperties><dc:title/><dc:title> A &amp; B&#x41; </dc:title><title>plain</title>"
      "<dc:creator>Jane</dc:creator></cp:coreProperties>";
  // The empty dc:title is passed over and the next one with text wins. The prefix is ignored,
  // entities are decoded and the ends trimmed.
  EXPECT_EQ(xml_element_text(core, "title"), "A & BA");
  EXPECT_EQ(xml_element_text("<title>plain</title>", "title"), "plain");
  EXPECT_EQ(xml_element_text(core, "creator"), "Jane");
  EXPECT_EQ(xml_element_text(core, "modified"), std::nullopt);
  EXPECT_EQ(xml_element_text("<a:Title>x</a:Title>", "title"), std::nullopt);  // case-sensitive

  EXPECT_EQ(hpf_meta_text(R"(<opf:meta name="creator" content="text">Kim &lt;K&gt;</opf:meta>)", "creator"),
            "Kim <K>");
  EXPECT_EQ(hpf_meta_text(R"(<opf:meta name="creator"/>)", "creator"), std::nullopt);
  EXPECT_EQ(hpf_meta_text("<x/>", "creator"), std::nullopt);

  EXPECT_EQ(unescape_xml_entities("a&lt;b&gt;&quot;&apos;&#65;&#x42;&#X43;&#+68;"), "a<b>\"'ABCD");
  EXPECT_EQ(unescape_xml_entities("&verylongname;"), "&verylongname;");
  EXPECT_EQ(unescape_xml_entities("&nbsp; & x;"), "&nbsp; & x;");
  // D800 is half of a surrogate pair and no character by itself, so the reference is left as
  // written.
  EXPECT_EQ(unescape_xml_entities("&#xD800;"), "&#xD800;");
}

// The first byte selects the encoding: 0 is Latin-1, 1 is UTF-16 with a byte order mark, 2 is
// big-endian UTF-16, 3 is UTF-8. A zero character ends the text, and a value of spaces only counts
// as absent.
TEST(TextEncodingTest, Id3AndUtf16) {
  const std::vector<uint8_t> latin{0, 'S', 0xE9, 0, 'x'};
  EXPECT_EQ(id3_text_value(latin), "S\xC3\xA9");
  const std::vector<uint8_t> le_bom{1, 0xFF, 0xFE, 'H', 0, 'i', 0};
  EXPECT_EQ(id3_text_value(le_bom), "Hi");
  const std::vector<uint8_t> be_bom{1, 0xFE, 0xFF, 0, 'H', 0, 'i'};
  EXPECT_EQ(id3_text_value(be_bom), "Hi");
  // The last zero is half a UTF-16 unit and is ignored.
  const std::vector<uint8_t> be{2, 0, 'O', 0, 'k', 0};
  EXPECT_EQ(id3_text_value(be), "Ok");
  const std::vector<uint8_t> utf8{3, ' ', 'a', 0xFF, ' ', 0};
  EXPECT_EQ(id3_text_value(utf8), "a\xEF\xBF\xBD");
  EXPECT_EQ(id3_text_value(std::vector<uint8_t>{4, 'x'}), std::nullopt);
  EXPECT_EQ(id3_text_value(std::vector<uint8_t>{0, ' ', ' '}), std::nullopt);
  EXPECT_EQ(id3_text_value(std::vector<uint8_t>{}), std::nullopt);
  // Read as little-endian, the first unit is a lone surrogate and becomes U+FFFD; the zero unit
  // then ends the text before the b.
  EXPECT_EQ(decode_utf16_text(std::vector<uint8_t>{0x00, 0xD8, 'a', 0, 0, 0, 'b', 0}, false), "\xEF\xBF\xBD" "a");
}

TEST(ReadSpanTest, StopsAtTheEndOrTheFirstFailure) {
  std::vector<uint8_t> bytes(1000, 7);
  vl::test::FaultySource src(bytes);
  // A single read now returns at most 100 bytes, so longer spans have to be put together from
  // several reads.
  src.set_max_chunk(100);
  EXPECT_EQ(read_span(src, 950, 100).size(), 50u);
  EXPECT_EQ(read_span(src, 2000, 100).size(), 0u);
  src.add_bad_range(500, 501);
  EXPECT_EQ(read_span(src, 0, 1000).size(), 0u);  // the first read fails
  EXPECT_EQ(read_span(src, 600, 1000).size(), 400u);
}

}  // namespace
}  // namespace vl::carving
