// Notepad tab-state and VS Code backup text extraction.
#include "lostwork/tabstate.h"
#include "lostwork_support.h"

namespace vl::lostwork {
namespace {

using namespace test;

std::vector<uint8_t> utf16(const std::u16string& s) {
  std::vector<uint8_t> b;
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  return b;
}

// An unsaved tab (flag 0): the content length sits `gap` bytes after the selection varints.
std::vector<uint8_t> unsaved_tab(const std::u16string& text, size_t gap) {
  std::vector<uint8_t> b(6 + gap, 0);
  const uint8_t head[] = {'N', 'P', 0x05, 0x00, 0x03, 0x03};
  std::copy(std::begin(head), std::end(head), b.begin());
  b.push_back(static_cast<uint8_t>(text.size()));
  auto t = utf16(text);
  b.insert(b.end(), t.begin(), t.end());
  b.push_back(0x01);
  return b;
}

TEST(NotepadTab, ReadsTheContentField) {
  auto tab = read_notepad_tab(unsaved_tab(u"milk\reggs\r", 4));
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->text, "milk\neggs\n");
  EXPECT_EQ(tab->path, std::nullopt);
  // A layout that does not match still gives the best UTF-16 run.
  auto odd = unsaved_tab(u"hello world", 9);
  odd[4] = 0xFF;  // the selection varint now runs on
  auto fallback = read_notepad_tab(odd);
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->text.find("hello world"), std::string::npos);
  EXPECT_FALSE(read_notepad_tab(std::vector<uint8_t>{'N', 'X', 0}));
}

TEST(NotepadTab, StoredPathAndFixtureFiles) {
  VL_REQUIRE_FIXTURE(fx);
  const fs::path tabs = fx / "vol/Users/Ann/AppData/Local/Packages/Microsoft.WindowsNotepad_8wekyb3d8bbwe/LocalState/TabState";
  auto saved = read_notepad_tab(read_bytes(tabs / "5a5a5a5a-0000-4000-8000-123456789abc.bin"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->path, "C:\\Users\\Ann\\Documents\\letter.txt");
  EXPECT_EQ(saved->text, "Dear Sir,\nthanks.");
  auto content = read_unsaved_item_content((tabs / "0f7c2d6e-1c1a-4b8e-9d3f-2a6b8c9d0e1f.bin").string(),
                                           UnsavedTransform::NotepadTab);
  ASSERT_TRUE(content);
  EXPECT_EQ(std::string(content->begin(), content->end()), "\xEF\xBB\xBFShopping list:\r\nmilk\r\neggs and bread\r\n");

  // A tab whose only readable text is its stored path gives an empty text.
  std::vector<uint8_t> only_path{'N', 'P', 0x01, 0x01, 0x06};
  auto p = utf16(u"C:\\a\\b");
  only_path.insert(only_path.end(), p.begin(), p.end());
  auto tab = read_notepad_tab(only_path);
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->path, "C:\\a\\b");
  EXPECT_EQ(tab->text, "");

  // A path length of 0 reads no path.
  auto no_path = read_notepad_tab(std::vector<uint8_t>{'N', 'P', 0x01, 0x01, 0x00});
  ASSERT_TRUE(no_path);
  EXPECT_EQ(no_path->path, std::nullopt);
}

// One tab-state file per layout, written by the fixture script from the published layout.
TEST(NotepadTab, EveryLayoutThroughItsChecksums) {
  VL_REQUIRE_FIXTURE(fx);
  const std::string saved = "This is a test file, this file is saved";
  const std::string letter = "C:\\Users\\Ann\\Documents\\saved.txt";
  struct Case {
    const char* file;
    std::string text;
    std::optional<std::string> path;
    bool verified;
  };
  const Case cases[] = {
      {"old_single_byte.bin", "Written by an older build\n", std::nullopt, true},
      {"count0.bin", saved, letter, true},
      {"count2.bin", saved, letter, true},  // option bytes 01 01 once read as a length of 1
      {"count3.bin", saved, std::nullopt, true},
      {"unsaved_chunks.bin", "Jello world!\n", std::nullopt, true},
      {"saved_chunks.bin", "line ONE\nline two\n", letter, true},
      {"saved_chunks_old.bin", "abcdef", letter, true},
      {"empty.bin", "", std::nullopt, true},
      // The checksum of the second chunk fails: the edits before it stay, the text is unchecked.
      {"bad_chunk.bin", "abcdef", std::nullopt, false},
      // No checksum matches and the only UTF-16-looking bytes are the two units of the
      // checksum: no text is made of them.
      {"empty_bad_crc.bin", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto tab = read_notepad_tab(read_bytes(fx / "tabstate" / c.file));
    ASSERT_TRUE(tab);
    EXPECT_EQ(tab->text, c.text);
    EXPECT_EQ(tab->path, c.path);
    EXPECT_EQ(tab->verified, c.verified);
  }
  // A damaged checksum falls back to the most plausible run, which holds the text.
  auto fallback = read_notepad_tab(read_bytes(fx / "tabstate/bad_crc.bin"));
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(fallback->verified);
  EXPECT_NE(fallback->text.find(saved), std::string::npos);
}

TEST(NotepadTab, UncheckedTextsOfOneOrTwoUnitsAreNotOffered) {
  // No checksum: the content-length search would take a length of 1 or 2 at distance 4.
  for (const std::u16string& text : {std::u16string(u"ab"), std::u16string(u"x")}) {
    auto tab = read_notepad_tab(unsaved_tab(text, 4));
    ASSERT_TRUE(tab);
    EXPECT_EQ(tab->text, "");
  }
  auto three = read_notepad_tab(unsaved_tab(u"abc", 4));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->text, "abc");
}

TEST(VscodeBackup, HeaderLine) {
  const std::string good = "untitled:Untitled-1 {\"typeId\":\"\"}\nfn main() {}\n";
  auto h = read_vscode_backup_header(std::span(reinterpret_cast<const uint8_t*>(good.data()), good.size()));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->first, "untitled:Untitled-1");
  EXPECT_EQ(good.substr(h->second), "fn main() {}\n");
  std::vector<uint8_t> no_newline(16'384, 'a');
  no_newline.push_back('\n');
  EXPECT_FALSE(read_vscode_backup_header(no_newline));
  const std::string unknown = "notauri rest\ntext";
  EXPECT_FALSE(read_vscode_backup_header(std::span(reinterpret_cast<const uint8_t*>(unknown.data()), unknown.size())));
}

TEST(TabNameStem, FiveWordsWithoutForbiddenCharacters) {
  EXPECT_EQ(tab_name_stem("   Meeting: notes/plan for the week ahead now"), "Meeting notesplan for the week");
  EXPECT_EQ(tab_name_stem(" \t\n "), "untitled");
  EXPECT_EQ(tab_name_stem(std::string(60, 'x')), std::string(40, 'x'));
}

TEST(UnsavedContent, FoldersAndLinksAreNotRegularFiles) {
  TempDir dir;
  fs::create_directories(dir.path() / "folder");
  fs::create_symlink(dir.path() / "folder", dir.path() / "link");
  for (const char* name : {"folder", "link"}) {
    auto r = read_unsaved_item_content((dir.path() / name).string(), UnsavedTransform::Copy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "not a regular file");
  }
}

}  // namespace
}  // namespace vl::lostwork
