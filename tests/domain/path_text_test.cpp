/*
 * Checks how paths are split and joined as plain text, one table row for each shape of path.
 */
#include "domain/path_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vl {
namespace {

TEST(PathTextTest, LastComponentParentAndJoin) {
  struct Case {
    std::string_view path;
    std::string_view last;          // '/' only
    std::string_view last_windows;  // '/' and '\'
    std::string_view parent;
  };
  const Case cases[] = {
      {"/a/b.jpg", "b.jpg", "b.jpg", "/a"},
      {"/a", "a", "a", "/"},
      {"b.jpg", "b.jpg", "b.jpg", "."},
      {"a/", "", "", "a"},
      {"C:\\Users\\x.txt", "C:\\Users\\x.txt", "x.txt", "."},
      {"", "", "", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(last_path_component(c.path), c.last) << c.path;
    EXPECT_EQ(last_path_component(c.path, "/\\"), c.last_windows) << c.path;
    // The parent is split at '/' alone, so a Windows path gives ".", while "/a" keeps the root as
    // its parent.
    EXPECT_EQ(parent_folder_of(c.path), c.parent) << c.path;
  }
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  // A trailing slash is not doubled, and an empty folder adds none.
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("", "b"), "b");
}

}  // namespace
}  // namespace vl
