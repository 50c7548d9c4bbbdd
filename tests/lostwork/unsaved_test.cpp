// The unsaved-work finder on a fixture volume (Office, Word, Notepad, VS Code, temporary
// folder, Downloads, Recent shortcuts, Windows.old), its family rules, and preview and restore.
#include <sys/stat.h>

#include <map>

#include "app/lostwork.h"
#include "app/results/codes.h"
#include "lostwork/copy.h"
#include "lostwork/unsaved.h"
#include "lostwork_support.h"

namespace vl::lostwork {
namespace {

using namespace test;

// Indexes copies of the items by their file name on disk, not by the suggested name. Items that
// share a file name collapse into the last one, so tests that need every item walk `items` itself.
std::map<std::string, UnsavedItem> by_name(const UnsavedListing& l) {
  std::map<std::string, UnsavedItem> out;
  for (const auto& i : l.items) out[fs::path(i.path).filename().string()] = i;
  return out;
}

TEST(UnsavedScan, FindsTheFixtureItems) {
  VL_REQUIRE_FIXTURE(fx);
  auto config = config_from_root((fx / "vol").string());
  ASSERT_EQ(config.profiles.size(), 2u);  // Ann and Bob (no AppData test in root mode); not Public
  EXPECT_EQ(config.previous_roots.size(), 1u);
  // The scan takes its content check as a callback; this one reads the files, which lets a .tmp
  // file be recognised as a Word document.
  auto listing = scan_unsaved_work(config, unsaved_content_kind, CancelFlag());
  EXPECT_FALSE(listing.truncated);
  EXPECT_EQ(listing.profiles_scanned, (std::vector<std::string>{"Ann", "Bob"}));
  auto items = by_name(listing);

  const auto& office = items.at("Document1((Unsaved-311))).docx");
  EXPECT_EQ(office.source_app, "word");
  EXPECT_EQ(office.kind, UnsavedKind::Unsaved);
  EXPECT_EQ(office.detected_type, FileKind::Docx);
  EXPECT_EQ(office.confidence, Confidence::High);

  const auto& asd = items.at("AutoRecovery save of Report.asd");
  // The "AutoRecovery save of " prefix is dropped and .asd becomes .docx, giving a name that Word
  // opens directly.
  EXPECT_EQ(asd.suggested_name, "Report.docx");
  EXPECT_EQ(asd.kind, UnsavedKind::Autosave);
  // Word's "~$" files only mark a document as open and hold none of its text.
  EXPECT_FALSE(items.contains("~$owner.docx"));
  EXPECT_FALSE(items.contains("Book1.xlsb"));  // below XLSTART

  const auto& tab = items.at("0f7c2d6e-1c1a-4b8e-9d3f-2a6b8c9d0e1f.bin");
  EXPECT_EQ(tab.transform, UnsavedTransform::NotepadTab);
  // The name comes from the first five words of the decoded text, with line breaks turned into
  // spaces.
  EXPECT_EQ(tab.suggested_name, "Notepad tab Shopping list milk eggs and.txt");
  // The scan sets this note even on a tab whose checksum matched; the confidence is what tells
  // checked text from unchecked.
  EXPECT_EQ(tab.notes, (std::vector<std::string>{"notepad_text_best_effort"}));
  EXPECT_EQ(tab.confidence, Confidence::High);  // its checksum matched
  EXPECT_FALSE(items.contains("0f7c2d6e-1c1a-4b8e-9d3f-2a6b8c9d0e1f.0.bin"));
  EXPECT_FALSE(items.contains("e0e0e0e0-0000-4000-8000-000000000000.bin"));  // an empty tab
  // A tab with a stored path is named after that file, not after the words in its text.
  EXPECT_EQ(items.at("5a5a5a5a-0000-4000-8000-123456789abc.bin").suggested_name, "letter.txt");

  // The file names of these backups are only hashes, so the suggested names cannot be made from
  // them.
  EXPECT_EQ(items.at("-7f9c1a2e").suggested_name, "Untitled-1.txt");
  EXPECT_EQ(items.at("1a2b3c").suggested_name, "main file.rs");
  EXPECT_FALSE(items.contains("workspaces.json"));

  const auto& wrl = items.at("~WRL0001.tmp");
  EXPECT_EQ(wrl.source_app, "word");
  EXPECT_EQ(wrl.kind, UnsavedKind::Temp);
  // The tilde is dropped, and the extension follows the detected content because .tmp says nothing
  // about it.
  EXPECT_EQ(wrl.suggested_name, "WRL0001.docx");
  EXPECT_EQ(wrl.confidence, Confidence::Medium);
  EXPECT_FALSE(items.contains("notes.log"));
  EXPECT_EQ(items.at("Drawing1_1_1_1234.sv$").suggested_name, "Drawing1_1_1_1234.dwg");

  const auto& partial = items.at("report.pdf.crdownload");
  EXPECT_EQ(partial.kind, UnsavedKind::PartialDownload);
  // Only the outer .crdownload is removed, which leaves the name the finished download would have
  // had.
  EXPECT_EQ(partial.suggested_name, "report.pdf");
  EXPECT_EQ(partial.confidence, Confidence::Low);
  EXPECT_EQ(partial.notes, (std::vector<std::string>{"download_incomplete"}));
  // True means that the type has a preview, not that drawing it will succeed: the restore test
  // below sees this same item refused.
  EXPECT_TRUE(partial.previewable);

  // Recent: one item for two shortcuts to the same missing file in other letter cases; none for
  // a target that exists (in any letter case, as Windows finds it), a network share, or a
  // folder-like target of size 0. A target on another drive than the profile's cannot be read
  // here and is listed with its drive.
  std::map<std::string, const UnsavedItem*> recent;
  for (const auto& i : listing.items) {
    if (i.kind != UnsavedKind::RecentMissing) continue;
    // Keyed by drive, which every item of this kind must therefore have set. The pointers lead
    // into `listing.items`, so the listing must stay unchanged while they are used.
    recent[*i.target_volume] = &i;
    EXPECT_EQ(i.modified, 1'700'000'000);
    EXPECT_EQ(i.notes, (std::vector<std::string>{"target_missing_try_deleted_file_scan"}));
  }
  ASSERT_EQ(recent.size(), 2u);
  // The target is gone, so this size can only come from what the shortcut recorded.
  EXPECT_EQ(recent.at("C:")->size, 5000u);
  EXPECT_EQ(recent.at("D:")->target_path, "D:\\Users\\Ann\\Documents\\here.txt");

  const auto& docs = items.at("Documents");
  EXPECT_EQ(docs.kind, UnsavedKind::PreviousWindows);
  // A folder is one item, with its file count and total size taken over its subfolders as well.
  EXPECT_EQ(docs.files, 3u);
  EXPECT_EQ(docs.size, 12u);
  EXPECT_EQ(docs.suggested_name, "Ann Documents (Windows.old)");
  EXPECT_FALSE(items.contains("Pictures"));  // holds no file
}

TEST(UnsavedScan, NotepadTabsNameTheirCheckedText) {
  VL_REQUIRE_FIXTURE(fx);
  TempDir root;
  const fs::path tabs =
      root.path() / "Users/Z/AppData/Local/Packages/Microsoft.WindowsNotepad_8wekyb3d8bbwe/LocalState/TabState";
  // A root with nothing but one profile's TabState folder, so every listed item is a Notepad tab.
  fs::create_directories(tabs);
  for (const char* f : {"count3.bin", "bad_crc.bin", "empty.bin", "empty_bad_crc.bin", "long.bin", "many_edits.bin",
                        "bad_chunk.bin"}) {
    fs::copy_file(fx / "tabstate" / f, tabs / f);
  }
  auto listing = scan_unsaved_work(config_from_root(root.str()), unsaved_content_kind, CancelFlag());
  auto items = by_name(listing);
  // Seven files were copied. empty.bin and empty_bad_crc.bin give no text and drop out whether or
  // not their checksum holds, which leaves five.
  ASSERT_EQ(items.size(), 5u);  // the two empty tabs are not listed
  // The fifth word keeps its comma, since a comma is allowed in a file name.
  EXPECT_EQ(items.at("count3.bin").suggested_name, "Notepad tab This is a test file,.txt");
  EXPECT_EQ(items.at("count3.bin").confidence, Confidence::High);
  // Checksums past the first 64 KiB, and 100,000 edits in the middle of the text, still hold.
  EXPECT_EQ(items.at("long.bin").confidence, Confidence::High);
  EXPECT_EQ(items.at("many_edits.bin").confidence, Confidence::High);
  // Found by the plausibility search only, or with an edit that failed its checksum: listed,
  // but not with a confidence it has not earned.
  EXPECT_EQ(items.at("bad_crc.bin").confidence, Confidence::Low);
  // The text before the failed edit is still usable, but one failed checksum is enough to lower
  // the whole tab to Low.
  EXPECT_EQ(items.at("bad_chunk.bin").confidence, Confidence::Low);
}

// A restored tab whose edits could not all be applied says so, by the item's name; one whose
// edits all held is restored whole and says nothing.
TEST(UnsavedCommands, ATabRestoredWithoutSomeEditsSaysSo) {
  VL_REQUIRE_FIXTURE(fx);
  TempDir work;
  const fs::path tabs = work.path() /
                        "root/Users/Z/AppData/Local/Packages/Microsoft.WindowsNotepad_8wekyb3d8bbwe/LocalState/TabState";
  fs::create_directories(tabs);
  for (const char* f : {"many_edits.bin", "bad_chunk.bin"}) fs::copy_file(fx / "tabstate" / f, tabs / f);
  auto app = test_app();
  auto listing = app::find_unsaved_files_core(*app, {(work.path() / "root").string(), 600}, vl::CancelFlag());
  ASSERT_TRUE(listing);
  std::vector<std::string> ids;
  for (const auto& i : listing->items) ids.push_back(i.id);
  ASSERT_EQ(ids.size(), 2u);
  const fs::path dest = work.path() / "out";
  fs::create_directories(dest);
  auto result = app::restore_unsaved_items_core(*app, {ids, dest.string(), false}, vl::CancelFlag());
  ASSERT_TRUE(result) << result.error().message;
  std::string many, bad;
  for (const auto& i : result->items) (i.name.starts_with("Notepad tab Many") ? many : bad) = i.name;
  EXPECT_EQ(std::count_if(result->warnings.begin(), result->warnings.end(),
                          [](const std::string& w) { return w.starts_with("notepad_text_best_effort"); }),
            1)
      << ::testing::PrintToString(result->warnings);
  EXPECT_NE(std::find(result->warnings.begin(), result->warnings.end(), "notepad_text_best_effort:" + bad),
            result->warnings.end());
  for (const auto& i : result->items) {
    if (i.name != many) continue;
    const auto text = read_bytes(*i.output_path);
    const std::string digits = [] {
      std::string d;
      for (int k = 0; k < 4000; ++k) d += "0123456789";
      return d;
    }();
    const std::string base = "Many edits: " + digits;
    EXPECT_EQ(std::string(text.begin(), text.end()),
              "\xEF\xBB\xBF" + base.substr(0, 20000) + std::string(100000, 'k') + base.substr(20000));
  }
}

// Fixes the exact text, field order included. Values that are not set are written as null and not
// left out, and fields untouched here show their defaults, such as "copy" for the transform.
TEST(UnsavedScan, ItemJsonForm) {
  UnsavedItem i;
  // The path doubles as the id.
  i.id = i.path = "/v/Users/A/Downloads/r.pdf.part";
  i.source_app = "browser";
  i.kind = UnsavedKind::PartialDownload;
  i.detected_type = FileKind::Pdf;
  i.size = 10;
  i.confidence = Confidence::Low;
  i.suggested_name = "r.pdf";
  i.profile = "A";
  i.notes = {"download_incomplete"};
  i.target_volume = "C:";
  i.previewable = true;
  json::Writer w;
  write_unsaved_item(w, i);
  EXPECT_EQ(w.text(),
            "{\"id\":\"/v/Users/A/Downloads/r.pdf.part\",\"path\":\"/v/Users/A/Downloads/r.pdf.part\","
            "\"source_app\":\"browser\",\"kind\":\"partial_download\",\"detected_type\":\"pdf\","
            "\"extension_type\":\"unknown\",\"size\":10,\"modified\":null,\"confidence\":\"Low\","
            "\"suggested_name\":\"r.pdf\",\"profile\":\"A\",\"notes\":[\"download_incomplete\"],"
            "\"target_path\":null,\"target_volume\":\"C:\",\"is_directory\":false,\"files\":0,"
            "\"transform\":\"copy\",\"previewable\":true}");
}

TEST(UnsavedScan, FamilyRules) {
  struct Case {
    FamilyMatcher matcher;
    const char* match_path;
    std::optional<std::pair<std::string, UnsavedKind>> expect;
  };
  const std::vector<Case> cases{
      {match_word, "/u/word/x.wbk", std::pair("word", UnsavedKind::Backup)},
      {match_word, "/u/word/readme.txt", std::nullopt},
      {match_excel, "/u/excel/xlstart/book.xlsx", std::nullopt},
      {match_excel, "/u/excel/book.xlsb", std::pair("excel", UnsavedKind::Autosave)},
      {match_hancom, "/u/hnc/backup/doc", std::pair("hancom", UnsavedKind::Backup)},
      {match_adobe, "/u/adobe/photoshop/autorecover/a.psb", std::pair("photoshop", UnsavedKind::Autosave)},
      {match_temp, "/u/temp/microsoft/x.tmp", std::nullopt},
      {match_temp, "/u/temp/letter", std::pair("temp", UnsavedKind::Temp)},
      {match_browser, "/u/downloads/a.zip.part", std::pair("browser", UnsavedKind::PartialDownload)},
      {match_office, "/u/unsavedfiles/book1.xlsb", std::pair("excel", UnsavedKind::Unsaved)},
  };
  for (const auto& c : cases) {
    const std::string name = windows_file_name(c.match_path);
    auto v = c.matcher(c.match_path, name, c.match_path);
    ASSERT_EQ(v.has_value(), c.expect.has_value()) << c.match_path;
    if (v) {
      EXPECT_EQ(v->source_app, c.expect->first) << c.match_path;
      EXPECT_EQ(v->kind, c.expect->second) << c.match_path;
    }
  }
}

TEST(UnsavedScan, BoundsAndOrder) {
  TempDir root;
  for (const char* user : {"A", "B", "C"}) write_text(root.path() / "Users" / user / "Downloads" / "x.part", "p");
  auto config = config_from_root(root.str());
  // Three users have one matching file each, so a limit of one is reached while work remains.
  config.max_files = 1;
  auto listing = scan_unsaved_work(config, unsaved_content_kind, CancelFlag());
  EXPECT_TRUE(listing.truncated);
  // Reaching the file limit does not shorten the list of profiles: all three are still named.
  EXPECT_EQ(listing.profiles_scanned.size(), 3u);
  EXPECT_EQ(listing.items.size(), 1u);

  UnsavedScan scan;
  // The list of skipped paths is capped at 500; the 501st is dropped without an error.
  for (int i = 0; i < 501; ++i) push_skipped(scan, std::to_string(i), "read_error");
  EXPECT_EQ(scan.listing.skipped.size(), 500u);
  // The drive letter is given in upper case, so shortcuts that differ only in case agree on the
  // drive. A network path has no letter and gives no value.
  EXPECT_EQ(drive_of_target("d:\\x"), "D:");
  EXPECT_EQ(drive_of_target("\\\\s\\x"), std::nullopt);
}

TEST(UnsavedCommands, RootErrorsAndEnvironment) {
  auto app = test_app();
  TempDir empty;
  EXPECT_EQ(
      app::find_unsaved_files_core(*app, {(empty.path() / "none").string(), {}}, vl::CancelFlag()).error().message,
      "root is not a folder");
  EXPECT_EQ(app::find_unsaved_files_core(*app, {empty.str(), {}}, vl::CancelFlag()).error().message,
            "no user profile found (Windows only, or pass a root folder)");

  // This machine: USERPROFILE and its folders, a mounted Windows volume from the target list
  // (its Users entries need an AppData folder there), and the Linux user's VS Code backups.
  VL_REQUIRE_FIXTURE(fx);
  TempDir home;
  write_text(home.path() / ".config/Code/Backups/123/untitled/-1", "untitled:Untitled-9 {}\nlinux text\n");
  ::setenv("HOME", home.str().c_str(), 1);
  ::setenv("USER", "tux", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("USERPROFILE");
  ::unsetenv("SystemDrive");
  auto config = config_from_environment({(fx / "vol").string()});
  ASSERT_EQ(config.profiles.size(), 1u);  // Ann; Bob has no AppData, Public is skipped
  EXPECT_EQ(config.profiles[0].name, "Ann");
  EXPECT_EQ(config.previous_roots.size(), 1u);
  auto listing = scan_unsaved_work(config, unsaved_content_kind, CancelFlag());
  EXPECT_EQ(listing.profiles_scanned, (std::vector<std::string>{"Ann", "tux"}));
  bool linux_backup = false;
  for (const auto& i : listing.items) linux_backup |= i.suggested_name == "Untitled-9.txt" && i.profile == "tux";
  EXPECT_TRUE(linux_backup);
  ::unsetenv("HOME");
}

TEST(UnsavedCommands, PreviewAndRestore) {
  VL_REQUIRE_FIXTURE(fx);
  // The fixture is copied so that the destination can lie outside every scanned folder.
  TempDir work;
  fs::copy(fx / "vol", work.path() / "vol", fs::copy_options::recursive);
  auto app = test_app();
  auto listing = app::find_unsaved_files_core(*app, {(work.path() / "vol").string(), 600}, vl::CancelFlag());
  ASSERT_TRUE(listing);
  auto items = by_name(*listing);

  // A partial download whose first page cannot be drawn is refused, not shown as a preview.
  auto preview = app::preview_unsaved_core(*app, items.at("report.pdf.crdownload").id, vl::CancelFlag());
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().message, app::results::kPdfNotRendered);
  EXPECT_EQ(app::preview_unsaved_core(*app, "nope", vl::CancelFlag()).error().message,
            "item is not in the last listing");
  EXPECT_EQ(app::preview_unsaved_core(*app, items.at("Documents").id, vl::CancelFlag()).error().message,
            "preview not available for this type");

  const fs::path dest = work.path() / "out";
  fs::create_directories(dest);
  std::vector<std::string> ids{items.at("0f7c2d6e-1c1a-4b8e-9d3f-2a6b8c9d0e1f.bin").id,
                               items.at("~WRL0001.tmp").id, items.at("Documents").id,
                               items.at("report.pdf.crdownload").id, "missing"};
  for (const auto& i : listing->items) {
    if (i.kind == UnsavedKind::RecentMissing) ids.push_back(i.id);
  }
  auto verdict = app::check_unsaved_destination_core(*app, ids, dest.string(), vl::CancelFlag());
  EXPECT_TRUE(verdict.ok);
  auto inside = app::check_unsaved_destination_core(*app, {}, (work.path() / "vol/Users/Ann/AppData/Local").string(),
                                                    vl::CancelFlag());
  EXPECT_FALSE(inside.ok);

  auto result = app::restore_unsaved_items_core(*app, {ids, dest.string(), false}, vl::CancelFlag());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->warnings.front(), "some_items_not_in_listing");
  EXPECT_EQ(result->warnings.back(), "partial_downloads_are_incomplete");
  std::map<std::string, app::UnsavedRestoreItem> out;
  for (const auto& i : result->items) out[i.name] = i;
  const auto& tab = out.at("Notepad tab Shopping list milk eggs and.txt");
  ASSERT_FALSE(tab.error);
  EXPECT_EQ(read_bytes(*tab.output_path).size(), tab.bytes);
  const auto tab_text = read_bytes(*tab.output_path);
  EXPECT_EQ(std::string(tab_text.begin(), tab_text.end()), "\xEF\xBB\xBFShopping list:\r\nmilk\r\neggs and bread\r\n");
  const auto& wrl = out.at("WRL0001.docx");
  EXPECT_EQ(read_bytes(*wrl.output_path), read_bytes(work.path() / "vol/Users/Ann/AppData/Local/Temp/~WRL0001.tmp"));
  EXPECT_TRUE(wrl.validation.has_value());
  const auto& docs = out.at("Ann Documents (Windows.old)");
  EXPECT_EQ(docs.files, 3u);
  EXPECT_TRUE(fs::exists(dest / "Ann Documents (Windows.old)/sub/old3.txt"));
  const auto& gone = out.at("gone.docx");
  ASSERT_TRUE(gone.error);
  EXPECT_EQ(gone.error->message, "recent_missing_use_deleted_file_scan");
  EXPECT_EQ(out.at("report.pdf").files, 1u);
}

// A folder item whose copy fails part-way still names its folder, with what was written.
TEST(UnsavedCommands, FolderRestoreFailingPartWayNamesItsFolder) {
  TempDir work;
  const fs::path docs = work.path() / "root/Windows.old/Users/Z/Documents";
  write_text(docs / "a.txt", "x");
  write_text(docs / "c.txt", "yy");
  auto app = test_app();
  auto listing = app::find_unsaved_files_core(*app, {(work.path() / "root").string(), 600}, vl::CancelFlag());
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->items.size(), 1u);
  ASSERT_EQ(::mkfifo((docs / "b_pipe").c_str(), 0600), 0);  // after a.txt in name order
  const fs::path dest = work.path() / "out";
  fs::create_directories(dest);
  auto result = app::restore_unsaved_items_core(*app, {{listing->items[0].id}, dest.string(), false}, vl::CancelFlag());
  ASSERT_TRUE(result);
  ASSERT_EQ(result->items.size(), 1u);
  const auto& item = result->items[0];
  ASSERT_TRUE(item.error);
  EXPECT_EQ(item.error->message, kNotARegularFile);
  EXPECT_EQ(item.files, 1u);
  EXPECT_EQ(item.bytes, 1u);
  EXPECT_EQ(item.output_path, (dest / "Z Documents (Windows.old)").string());
  EXPECT_TRUE(fs::exists(dest / "Z Documents (Windows.old)/a.txt"));
}

}  // namespace
}  // namespace vl::lostwork
