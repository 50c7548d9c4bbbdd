#include "domain/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vl {
namespace {

// Names and texts are mostly ASCII, passed over a word at a time: a sequence that is not
// ASCII is judged wherever it stands against the words, at the start, inside or at the end.
TEST(TextTest, Utf8IsJudgedWhereverItStandsAmongAsciiRuns) {
  struct Case {
    std::string_view probe;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"F0456.txt", true},
      {"\xC3\xA9", true},           // e acute
      {"\xE2\x82\xAC", true},       // euro sign
      {"\xF0\x9F\x98\x80", true},   // an emoji, four bytes
      {"\xC3", false},              // cut short by the end
      {"\xE2\x82", false},          // cut short by the end
      {"\x80", false},              // a continuation byte alone
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    for (size_t before = 0; before <= 17; ++before) {
      for (const size_t after : {size_t{0}, size_t{1}, size_t{8}, size_t{9}}) {
        const std::string text = std::string(before, 'a') + std::string(c.probe) + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << before << " + " << c.probe.size() << " + " << after;
      }
    }
  }
}

}  // namespace
}  // namespace vl
