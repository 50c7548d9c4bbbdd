#include "formats/zip/xml_member.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/xml/wellformed.h"
#include "formats/zip/member_facts.h"

namespace vl::formats::zip {
namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Every text fed in pieces of every length, and split at every point, gets the verdicts the
// whole-text checks give it: the UTF-8 check must carry a sequence that a piece's end cuts.
TEST(XmlMemberStream, TextInPiecesGetsTheWholeTextsVerdicts) {
  const std::vector<std::string> texts = {
      "<a>caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E</a>",  // two-, three- and four-byte sequences
      "\xEF\xBB\xBF<a/>",                                  // UTF-8 byte-order mark
      "<a>\xC3</a>",                                       // a lead byte without its continuation
      "<a>x</a>\xE2\x82",                                  // a sequence the text's end cuts
      "<a>\xC0\xAF</a>",                                   // overlong
      "<a>\xED\xA0\x80</a>",                               // a surrogate
      "<a>\xF4\x90\x80\x80</a>",                           // past U+10FFFF
      "<a>\x80</a>",                                       // a lone continuation byte
      "<a>\xFF\xFE</a>",                                   // a UTF-16 mark inside: not UTF-8
      "<a>\xFE\xFF</a>",
      std::string("\xFF\xFE<\0a\0/\0>\0", 10),             // UTF-16 by its mark: not held to UTF-8
      "<a><b></a>",                                        // well-formed UTF-8 but not XML
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const bool text_ok = member_text_ok(bytes_of(text));
    const bool malformed = xml::check_xml_wellformed(bytes_of(text)).has_value();
    auto judge = [&](const std::vector<size_t>& cuts) {
      XmlMemberStream stream;
      size_t at = 0;
      for (size_t cut : cuts) {
        stream.feed(bytes_of(text).subspan(at, cut - at));
        at = cut;
      }
      stream.feed(bytes_of(text).subspan(at));
      const XmlMemberVerdict v = stream.finish();
      EXPECT_EQ(v.text_ok, text_ok);
      ASSERT_TRUE(v.xml.has_value());
      EXPECT_EQ(v.xml->has_value(), malformed);
    };
    for (size_t piece = 1; piece <= text.size(); ++piece) {
      SCOPED_TRACE(piece);
      std::vector<size_t> cuts;
      for (size_t at = piece; at < text.size(); at += piece) cuts.push_back(at);
      judge(cuts);
    }
    for (size_t a = 0; a <= text.size(); ++a) {
      for (size_t b = a; b <= text.size(); ++b) judge({a, b});
    }
  }
}

}  // namespace
}  // namespace vl::formats::zip
