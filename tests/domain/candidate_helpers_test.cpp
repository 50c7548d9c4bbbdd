#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "domain/candidate_helpers.h"

namespace vl {
namespace {

// Separators, control characters and the C1 controls (U+0080..U+009F) become one '_' each;
// everything else, other characters after a 0xC2 lead byte included, is kept as it is.
TEST(CandidateHelpers, UnsafeNameCharactersAreReplaced) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"report.txt", "report.txt"},
      {"a/b\\c", "a_b_c"},
      {std::string("x\0y", 3), "x_y"},
      {"tab\there\x7f", "tab_here_"},
      {"\xc2\x80" "c1\xc2\x9f", "_c1_"},
      {"caf\xc3\xa9 \xc2\xa9", "caf\xc3\xa9 \xc2\xa9"},
      {"end\xc2", "end\xc2"},
      {"\xc2\x85/\xc2\xa0", "__\xc2\xa0"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(replace_unsafe_name_chars(name), expected) << name;
    // Appended after a path already built, the same text follows it, the path untouched.
    std::string path = "/some/folder/";
    append_safe_name(path, name);
    EXPECT_EQ(path, "/some/folder/" + expected) << name;
  }
}

}  // namespace
}  // namespace vl
