// The finders' folder listing and attributes: each entry's own type (never through a link),
// the cap on a listing, and modification times in whole seconds rounded down.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "lostwork/files.h"
#include "lostwork_support.h"

namespace vl::lostwork {
namespace {

using namespace test;

// Checks the folder listing, the attribute reader and the path comparisons. The first two tests
// create real entries in a temporary folder, read them back and compare each with what was
// created; missing paths and a plain file listed as a folder must come back as the matching errno.
// The attribute test sets its times through the helper here, which acts on a link itself rather
// than its target. The path test needs no files: it runs every ordered pair of a fixed list,
// itself included, against answers worked out from the component lists.
void set_modified(const fs::path& p, int64_t seconds, long nanoseconds) {
  // The first timespec is the access time, left alone by UTIME_OMIT; only the modification time is
  // set. Nanoseconds count forward even from a negative second, so {-1, 500'000'000} is half a
  // second before the epoch.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(FolderListing, GivesEachEntrysOwnTypeAndStopsAtTheCap) {
  TempDir dir;
  write_bytes(dir.path() / "file", std::vector<uint8_t>(3, 1));
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(dir.path() / "folder", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);

  auto listed = list_folder(dir.str());
  ASSERT_TRUE(listed);
  // Folder iteration has no fixed order, so the entries are sorted to line up with the expected
  // names.
  std::sort(listed->begin(), listed->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(listed->size(), 4u);
  const std::pair<const char*, EntryType> expected[] = {
      {"fifo", EntryType::Other}, {"file", EntryType::File}, {"folder", EntryType::Directory}, {"link", EntryType::Link}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*listed)[i].name, expected[i].first);
    EXPECT_EQ((*listed)[i].path, (dir.path() / expected[i].first).string());
    EXPECT_EQ((*listed)[i].type, expected[i].second) << expected[i].first;
  }

  // Four entries exist and the cap is two; which two come back is left open.
  EXPECT_EQ(list_folder(dir.str(), 2)->size(), 2u);
  EXPECT_EQ(list_folder((dir.path() / "missing").string()).error().os_code, ENOENT);
  EXPECT_EQ(list_folder((dir.path() / "file").string()).error().os_code, ENOTDIR);
}

TEST(FolderListing, AttributesInWholeSecondsRoundedDown) {
  TempDir dir;
  const fs::path file = dir.path() / "file";
  write_bytes(file, std::vector<uint8_t>(5, 1));
  fs::create_symlink(file, dir.path() / "link");
  struct Case {
    int64_t seconds;
    long nanoseconds;
    int64_t expected;
  };
  // The third case tells rounding down from truncation: -1 s plus 0.5 s is -0.5 s, which
  // truncation would turn into 0 instead of -1.
  for (const Case c : {Case{1'700'000'000, 900'000'000, 1'700'000'000}, Case{0, 0, 0}, Case{-1, 500'000'000, -1},
                       Case{-86'400, 0, -86'400}}) {
    set_modified(file, c.seconds, c.nanoseconds);
    auto a = read_attributes(file.string());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->modified, c.expected) << c.seconds << "." << c.nanoseconds;
  }
  // With true the link is followed and gives the file's type and size; without it the link itself
  // is described.
  auto through = read_attributes((dir.path() / "link").string(), true);
  auto link = read_attributes((dir.path() / "link").string());
  ASSERT_TRUE(through && link);
  EXPECT_EQ(through->type, EntryType::File);
  EXPECT_EQ(through->size, 5u);
  EXPECT_EQ(link->type, EntryType::Link);
  EXPECT_EQ(read_attributes((dir.path() / "missing").string()).error().os_code, ENOENT);
}

// The path order, equality and identity key agree with comparing the component lists:
// '/' and '\' alike, empty components dropped, a leading separator part of the identity.
TEST(PathCompare, AgreesWithTheComponentLists) {
  // The explicit length keeps the NUL inside the name; built from a plain literal the string would
  // end at "a".
  const std::vector<std::string> paths = {"",       "/",        "a",      "a/b",     "a\\b",  "a//b/",   "/a/b",
                                          "\\a\\b", "a/b/c",    "a/bc",   "ab",      "a/b c",  "B/a",     "b",
                                          "a/b\\",  std::string("a\0b", 3), "/a",    "a/"};
  for (const auto& a : paths) {
    for (const auto& b : paths) {
      const auto ca = path_components(a);
      const auto cb = path_components(b);
      const bool rooted_a = !a.empty() && (a[0] == '/' || a[0] == '\\');
      const bool rooted_b = !b.empty() && (b[0] == '/' || b[0] == '\\');
      // The order looks at components alone, so "a" and "/a" are neither less than the other,
      // although the equality below tells them apart.
      EXPECT_EQ(path_less(a, b), std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end()))
          << a << " < " << b;
      // For example "/a/b" and "\a\b" are the same path, while "" and "/" are not: both have no
      // components, but only one is rooted.
      const bool same = rooted_a == rooted_b && ca == cb;
      EXPECT_EQ(same_path(a, b), same) << a << " == " << b;
      EXPECT_EQ(path_identity(a) == path_identity(b), same) << a << " ~ " << b;
    }
  }
}

}  // namespace
}  // namespace vl::lostwork
