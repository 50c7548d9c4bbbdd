/*
 * Checks how wanted names become files below a destination folder. String-only tests run
 * sanitize_file_name and safe_relative_path over pairs of input and expected output; the fixture
 * tests then call safe_output_path on a real temporary folder and look at what lands on disk.
 * State builds up inside a test, because a file made by one call is what the next call for that
 * name collides with, so the order of calls decides the expected numbers. Later tests cover
 * symbolic links, system errors, removal of unfinished outputs and threads racing for one name.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "safety/naming.h"

namespace vl::safety {
namespace {

namespace fs = std::filesystem;

// n counts copies of s, not bytes, so a multi-byte character is repeated whole: 180 copies of a
// three-byte syllable give 540 bytes.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A reserved name matches on the whole stem, in either case and with spaces before the dot
// ignored: "AUX .log" gets the underscore, while "CONSOLE.txt" and "LPT10" merely start like one
// and stay as they are. A name that trimming leaves empty becomes "_", so the result can still
// name a file.
TEST(SanitizeFileNameTest, CharactersReservedNamesAndTrimming) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a:b?c", "a_b_c"},
      {"a\"*/<>\\|z", "a_______z"},
      {"tab\there\x7f", "tab_here_"},
      {"report  . ", "report"},
      {"   lead", "lead"},
      {"\xC2\xA0\xE3\x80\x80wide", "wide"},  // no-break space and ideographic space
      {" . .. ", "_"},
      {"", "_"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"AUX .log", "_AUX .log"},
      {"COM\xC2\xB9.log", "_COM\xC2\xB9.log"},
      {"lpt9", "_lpt9"},
      {"con\xC4\xB1n$", "_con\xC4\xB1n$"},  // dotless i upper-cases to I: CONIN$
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"LPT10", "LPT10"},
      {"\xC2\x85 C1 control kept", "C1 control kept"},  // U+0085 is white space, trimmed at the start
      {"x\xC2\x9Fy", "x\xC2\x9Fy"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << in;
}

TEST(SanitizeFileNameTest, LengthLimits) {
  // The limit of 180 covers stem and extension together: ".jpeg" takes 5, which leaves 175 for the
  // stem.
  EXPECT_EQ(sanitize_file_name(repeat("a", 200) + ".jpeg"), repeat("a", 175) + ".jpeg");
  // The last full stop is followed by 20 characters: no extension is kept.
  const std::string long_ext = repeat("b", 209) + "." + repeat("c", 20);
  EXPECT_EQ(sanitize_file_name(long_ext), repeat("b", 180));
  // Trimming has to follow the cut as well: the first 180 characters are 178 d's, a full stop and
  // a space, and those last two would otherwise end the name.
  EXPECT_EQ(sanitize_file_name(repeat("d", 178) + ". x" + repeat("y", 50)), repeat("d", 178));
  // 150 characters above U+FFFF: 300 UTF-16 units and 600 bytes; the 248-byte budget keeps 62.
  const std::string emoji = "\xF0\x9F\x98\x80";
  EXPECT_EQ(sanitize_file_name(repeat(emoji, 150)), repeat(emoji, 62));
  // 180 Hangul syllables are 540 bytes: cut on a character boundary, the extension kept.
  const std::string hangul = "\xEA\xB0\x80";
  const std::string cut = sanitize_file_name(repeat(hangul, 180) + ".txt");
  // Here bytes are the tighter limit: 81 syllables of 3 bytes plus 4 for ".txt" make 247, and one
  // more syllable would pass the budget of 248.
  EXPECT_EQ(cut, repeat(hangul, 81) + ".txt");
  EXPECT_LE(cut.size() + 7, 255u);  // room for " (9999)"
  const std::string fits = repeat("e", 180);
  // Exactly 180 is still within the limit, so nothing is cut.
  EXPECT_EQ(sanitize_file_name(fits), fits);
}

// A ".." is dropped, not resolved: "bob\..\a.txt" keeps bob. No component can therefore climb
// upwards, and a path with nothing left falls back to "recovered.bin".
TEST(SafeRelativePathTest, Components) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Users\\bob\\..\\a.txt", "Users/bob/a.txt"},
      {"//server//share/x", "server/share/x"},
      {"", "recovered.bin"},
      {"/./..", "recovered.bin"},
      {"../../etc/passwd", "etc/passwd"},
      {"photos/2020/x?.jpg", "photos/2020/x_.jpg"},
      {"a/CON/b", "a/_CON/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_relative_path(in), out) << in;
  std::string deep;
  for (int i = 0; i < 40; ++i) {
    deep.push_back('d');
    deep += std::to_string(i);
    deep.push_back('/');
  }
  deep += "f";
  const std::string kept = safe_relative_path(deep);
  // The input has 41 components, d0 to d39 and f. The last 32 are kept, which is 31 slashes, so
  // the path starts at d9 and the file name survives.
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '/'), 31);
  EXPECT_TRUE(kept.starts_with("d9/d10/"));
}

// Gives each test an empty folder of its own. Process id and test name are both in the folder's
// name, so test processes running side by side do not share one, and SetUp first clears anything
// left under the same name.
class SafeOutputPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vl_names_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "taken"; }
  // Creates the file for real and returns its path relative to dir_, or an empty string on
  // failure. EXPECT is used because gtest's ASSERT macros cannot return from a function that has a
  // result.
  std::string created(const std::string& wanted) {
    auto r = safe_output_path(dir_.string(), wanted);
    EXPECT_TRUE(r) << wanted << ": " << (r ? "" : r.error().message);
    if (!r) return {};
    EXPECT_TRUE(r->file.valid());
    return fs::path(r->path).lexically_relative(dir_).string();
  }
  fs::path dir_;
};

TEST_F(SafeOutputPathTest, CollisionNumbers) {
  touch("a.txt");
  touch("a (1).txt");
  EXPECT_EQ(created("a.txt"), "a (2).txt");
  touch(".bashrc");
  // A leading dot does not start an extension, so the number goes at the end; for "archive.tar.gz"
  // it goes before the last extension alone.
  EXPECT_EQ(created(".bashrc"), ".bashrc (1)");
  touch("archive.tar.gz");
  EXPECT_EQ(created("archive.tar.gz"), "archive.tar (1).gz");
  fs::create_directory(dir_ / "taken_by_folder");
  EXPECT_EQ(created("taken_by_folder"), "taken_by_folder (1)");
  // Existing files are never touched.
  std::ifstream in(dir_ / "a.txt");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "taken");
}

TEST_F(SafeOutputPathTest, FoldersAreCreatedAndNeverEscape) {
  EXPECT_EQ(created("photos/2020/x.jpg"), "photos/2020/x.jpg");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "photos" / "2020" / "x.jpg"));
  EXPECT_EQ(created("../../outside.txt"), "outside.txt");
  EXPECT_EQ(created("C:\\Windows\\..\\..\\evil.dll"), "Windows/evil.dll");
}

// A destination named relative to the current folder ("." included) receives files as its
// absolute path does.
TEST_F(SafeOutputPathTest, RelativeDestinationsWork) {
  // The current folder belongs to the whole process, so the destructor puts it back even when an
  // ASSERT leaves the test early. It must be built before the change below, as it records the
  // folder at that moment.
  struct Back {
    fs::path was = fs::current_path();
    ~Back() { fs::current_path(was); }
  } back;
  fs::current_path(dir_);
  fs::create_directory("sub");
  const std::string self = "../" + dir_.filename().string();
  // All four spellings name dir_, so each round collides with the files of the rounds before it:
  // x.jpg, then (1), (2) and (3). The final checks for number 3 thus prove that every spelling
  // reached the same folder.
  for (const std::string& destination : {std::string("."), std::string("./"), std::string("sub/.."), self}) {
    auto made = safe_output_path(destination, "photos/x.jpg");
    ASSERT_TRUE(made) << destination << ": " << made.error().message;
    auto partial = create_partial_output(destination, "p.bin");
    ASSERT_TRUE(partial) << destination << ": " << partial.error().message;
    ASSERT_TRUE(commit_partial_output(*partial, false)) << destination;
  }
  EXPECT_TRUE(fs::is_regular_file(dir_ / "photos/x (3).jpg"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "p (3).bin"));
}

TEST_F(SafeOutputPathTest, LongNonAsciiNamesFitWithTheirCollisionSuffix) {
  const std::string hangul = "\xEA\xB0\x80";
  std::string name;
  for (int i = 0; i < 180; ++i) name += hangul;
  name += ".txt";
  const std::string first = created(name);
  const std::string second = created(name);
  EXPECT_LE(first.size(), 255u);
  // The suffix " (1)" adds 4 bytes to a name of 247, giving 251.
  EXPECT_LE(second.size(), 255u);
  EXPECT_NE(first, second);
  EXPECT_TRUE(second.ends_with(" (1).txt"));
}

TEST_F(SafeOutputPathTest, LinksBelowTheDestinationAreNotFollowed) {
  // A sibling of dir_, which TearDown does not remove; hence the remove_all at the end of the
  // test.
  const fs::path elsewhere = dir_.string() + "_elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, dir_ / "link");
  auto through_folder = safe_output_path(dir_.string(), "link/x.txt");
  EXPECT_FALSE(through_folder);
  EXPECT_EQ(through_folder.error().kind, ErrorKind::DestinationInvalid);
  fs::create_symlink(elsewhere / "target.txt", dir_ / "dangling.txt");
  // The link's target does not exist, yet the link itself occupies the name. Opening through it
  // would create target.txt outside the destination.
  EXPECT_EQ(created("dangling.txt"), "dangling (1).txt");
  EXPECT_FALSE(fs::exists(elsewhere / "target.txt"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove_all(elsewhere);
}

TEST_F(SafeOutputPathTest, FailuresCarryTheSystemText) {
  // Folders below the destination are created on demand, but a missing destination itself is an
  // error.
  auto missing = safe_output_path((dir_ / "absent").string(), "x.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), DomainError(ErrorKind::DestinationInvalid, "No such file or directory (os error 2)"));
  touch("file");
  // A file standing where a folder is needed gives an error; collision numbers are not applied to
  // folder components.
  auto under_file = safe_output_path(dir_.string(), "file/x.txt");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message, "Not a directory (os error 20)");
}

TEST_F(SafeOutputPathTest, AllNumbersTakenIsRefused) {
  touch("x.bin");
  for (int n = 1; n <= 9999; ++n) touch("x (" + std::to_string(n) + ").bin");
  auto r = safe_output_path(dir_.string(), "x.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DomainError(ErrorKind::DestinationInvalid, "too many name collisions"));
  // x.bin and the 9999 numbered files make 10000, so the refused call added nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 10000);
}

// What a killed run left goes, files and whole folders of its naming; a link by such a name,
// what a link below leads to and what a live process writes stay. The folder scope looks at
// the folder alone.
TEST_F(SafeOutputPathTest, LeftoversGoWithoutFollowingLinks) {
  // The number after the prefix is the writer's process id. 999999999 is above the highest id
  // Linux can assign, so no running process can own these names, whereas the test's own id below
  // stands for a live writer.
  const std::string dead = std::string(kPartialOutputPrefix) + "999999999-";
  const std::string live = std::string(kPartialOutputPrefix) + std::to_string(::getpid()) + "-";
  const fs::path outside = dir_.parent_path() / (dir_.filename().string() + "-outside");
  fs::remove_all(outside);
  fs::create_directories(outside);
  // Carries a leftover's name on purpose: following either link below would delete it.
  std::ofstream(outside / (dead + "0.jpg")) << "not ours to judge";
  fs::create_directories(dir_ / "sub" / "deeper");
  std::ofstream(dir_ / "sub" / "deeper" / (dead + "1.jpg")) << "half";
  fs::create_directories(dir_ / (dead + "2") / "inner");
  std::ofstream(dir_ / (dead + "2") / "inner" / "program") << "half";
  fs::create_directory_symlink(outside, dir_ / (dead + "3"));
  fs::create_directory_symlink(outside, dir_ / "sub" / "to-outside");
  std::ofstream(dir_ / (live + "4.bin")) << "being written";

  // The leftover folder counts as one, whatever it contains; the half-written file two levels down
  // waits for the Tree scope.
  EXPECT_EQ(remove_partial_leftovers(dir_.string(), LeftoverScope::Folder), 1u);
  EXPECT_FALSE(fs::exists(dir_ / (dead + "2")));
  EXPECT_TRUE(fs::exists(dir_ / "sub" / "deeper" / (dead + "1.jpg")));
  EXPECT_EQ(remove_partial_leftovers(dir_.string(), LeftoverScope::Tree), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "sub" / "deeper" / (dead + "1.jpg")));
  EXPECT_TRUE(fs::is_symlink(dir_ / (dead + "3")));
  EXPECT_TRUE(fs::exists(outside / (dead + "0.jpg")));
  EXPECT_TRUE(fs::exists(dir_ / (live + "4.bin")));
  // A second pass finds nothing, so the link and the live file that stay behind are not counted
  // either.
  EXPECT_EQ(remove_partial_leftovers(dir_.string(), LeftoverScope::Tree), 0u);
  fs::remove_all(outside);
}

TEST_F(SafeOutputPathTest, ConcurrentCallersGetDistinctFiles) {
  std::vector<std::string> paths(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < paths.size(); ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes its own
    // element of paths, which needs no lock, and the joins come before the elements are read.
    threads.emplace_back([&, i] {
      auto r = safe_output_path(dir_.string(), "same.bin");
      if (r) paths[i] = r->path;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());
}

}  // namespace
}  // namespace vl::safety
