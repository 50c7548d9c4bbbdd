// The lost-work finders' commands through the dispatcher, on the folder that stands for a
// mounted Windows volume (tests/fixtures/make_lostwork_volume.sh): request reading, the
// replies' member order and nulls, and the App's last listings that preview, check, restore
// and export accept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "ipc/ipc_fixture.h"
#include "lostwork/lostwork_support.h"

namespace vl::ipc {
namespace {

using lostwork::test::lostwork_fixture;
using lostwork::test::read_bytes;
using lostwork::test::TempDir;
namespace fs = std::filesystem;

// Sends requests through the blocking pool and waits, since these commands may answer after the
// dispatch has returned. The App behind it keeps the last listings, so the order of calls within
// one test matters.
struct LostworkFixture : Fixture {
  Answer run(const std::string& name, nlohmann::json req) {
    return call_and_wait(name, nlohmann::json{{"req", std::move(req)}});
  }
  // For calls that must succeed. A refusal is recorded as a test failure and gives a null value,
  // because an ASSERT cannot be used in a function that returns something.
  nlohmann::json ok(const std::string& name, nlohmann::json req) {
    Answer a = run(name, std::move(req));
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    return a.ok ? nlohmann::json::parse(a.json) : nlohmann::json();
  }
};

// The JSON library keeps object members sorted by name, so code comes before detail here as in the
// replies, and the texts can be compared directly.
std::string error_of(const std::string& code, const std::string& detail) {
  return nlohmann::json({{"code", code}, {"detail", detail}}).dump();
}

// The paths in these requests need not exist: the complaint is about the request itself and comes
// before a folder is opened.
TEST(LostworkCommandTest, RequestsAreReadBeforeTheCore) {
  LostworkFixture f;
  struct Case {
    const char* name;
    const char* req;
    const char* answer;
  };
  // Absent members, wrong types, a negative number for an unsigned field, and null for a required
  // string. An optional member such as root or dir may be left out, but must have the right type
  // when present.
  const std::vector<Case> cases = {
      {"recycle_bin", R"({})", "missing field `volumeRoot`"},
      {"recycle_bin", R"({"volumeRoot":3})", "invalid type: integer `3`, expected a string"},
      {"restore_recycle_items", R"({"volumeRoot":"/x"})", "missing field `destDir`"},
      {"restore_recycle_items", R"({"volumeRoot":"/x","destDir":"/y","infoPaths":"a"})",
       "invalid type: string \"a\", expected a sequence"},
      {"find_unsaved_files", R"({"maxSeconds":-1})", "invalid value: integer `-1`, expected u64"},
      {"find_unsaved_files", R"({"root":5})", "invalid type: integer `5`, expected a string"},
      {"preview_unsaved", R"({})", "missing field `id`"},
      {"check_unsaved_destination", R"({"ids":[]})", "missing field `destDir`"},
      {"restore_unsaved_items", R"({"destDir":"/y"})", "missing field `ids`"},
      {"restore_unsaved_items", R"({"ids":[],"destDir":"/y","repairOffice":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"thumbcache_list", R"({"dir":5})", "invalid type: integer `5`, expected a string"},
      {"thumbcache_preview", R"({"id":null})", "invalid type: null, expected a string"},
      {"thumbcache_export", R"({"ids":["a"]})", "missing field `destDir`"},
  };
  for (const auto& c : cases) {
    Answer answer = f.run(c.name, nlohmann::json::parse(c.req));
    EXPECT_FALSE(answer.ok) << c.name << " " << c.req;
    // Writing the expected message out as JSON escapes the quotes inside it, such as those around
    // "a", just as the reply does.
    EXPECT_EQ(answer.json, nlohmann::json(std::string("invalid args `req` for command `") + c.name + "`: " + c.answer).dump())
        << c.req;
  }
}

TEST(LostworkCommandTest, RecycleBinListsAndRestoresThroughTheCommands) {
  VL_REQUIRE_FIXTURE(fx);
  LostworkFixture f;
  const std::string vol = (fx / "vol").string();
  Answer listed = f.run("recycle_bin", {{"volumeRoot", vol}});
  ASSERT_TRUE(listed.ok) << listed.json;
  // Checked on the raw text, because parsing sorts the members by name and the order in the reply
  // would be lost.
  EXPECT_TRUE(listed.json.starts_with(R"({"entries":[{"original_path":)")) << listed.json;
  auto listing = nlohmann::json::parse(listed.json);
  ASSERT_EQ(listing["entries"].size(), 6u);
  // Picked by original path instead of by position, so the test does not depend on the order of
  // the listing.
  nlohmann::json report, gone;
  for (const auto& e : listing["entries"]) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys.size(), 8u);
    if (e["original_path"] == "C:\\Users\\Ann\\Documents\\report.docx") report = e;
    if (e["original_path"] == "C:\\Users\\Ann\\gone.pdf") gone = e;
  }
  // The record is still listed when its deleted content is gone; only the data path is null.
  EXPECT_TRUE(gone["data_path"].is_null());
  EXPECT_EQ(report["owner_sid"], "S-1-5-21-1111-2222-3333-1001");
  EXPECT_EQ(report["format_version"], 2);
  EXPECT_EQ(report["deleted_at"], 1709294400);
  // The truncated record is skipped with its reason, never an entry.
  ASSERT_EQ(listing["skipped"].size(), 1u);
  // A skipped record is an array whose second element is the reason.
  EXPECT_NE(listing["skipped"][0][1].get<std::string>().find("truncated"), std::string::npos);

  TempDir dest;
  // Asks for three things: an item with data, an item whose data is gone, and a path that is not
  // in the bin.
  auto restored = f.ok("restore_recycle_items", {{"volumeRoot", vol},
                                                 {"infoPaths", {report["info_path"], gone["info_path"], vol + "/nope"}},
                                                 {"destDir", dest.str()}});
  // Two results for three paths: the unknown path gets no item and shows up only in the warnings.
  ASSERT_EQ(restored["items"].size(), 2u);
  const auto& first = restored["items"][0];
  const auto& second = restored["items"][1];
  // The items may come in either order, so the one without an error is taken as the restored one.
  const auto& ok_item = first["error"].is_null() ? first : second;
  const auto& failed = first["error"].is_null() ? second : first;
  // The original folders are rebuilt below the destination and the drive letter becomes a folder:
  // C:\Users turns into C/Users.
  EXPECT_EQ(ok_item["output_path"], (dest.path() / "C/Users/Ann/Documents/report.docx").string());
  EXPECT_EQ(read_bytes(ok_item["output_path"].get<std::string>()), read_bytes(report["data_path"].get<std::string>()));
  EXPECT_EQ(ok_item["files"], 1);
  EXPECT_TRUE(failed["output_path"].is_null());
  EXPECT_EQ(failed["files"], 0);
  // The missing data fails this item alone. The command still succeeds, and the error record sits
  // inside the item.
  EXPECT_EQ(failed["error"].dump(), error_of("SOURCE_READ_ERROR", "recycle_data_missing"));
  EXPECT_EQ(restored["warnings"].back(), "some_items_not_in_recycle_bin");

  // A volume without a Recycle Bin answers empty arrays; one that is not there fails.
  TempDir empty;
  Answer none = f.run("recycle_bin", {{"volumeRoot", empty.str()}});
  EXPECT_EQ(none.json, R"({"entries":[],"skipped":[]})");
  EXPECT_FALSE(f.run("recycle_bin", {{"volumeRoot", empty.str() + "/missing"}}).ok);
}

TEST(LostworkCommandTest, UnsavedListingIsTheOneThePreviewCheckAndRestoreAccept) {
  VL_REQUIRE_FIXTURE(fx);
  LostworkFixture f;
  const std::string root = (fx / "vol").string();
  // A maxSeconds of 0 is accepted, and the search must still return the items picked out below.
  Answer searched = f.run("find_unsaved_files", {{"root", root}, {"maxSeconds", 0}});
  ASSERT_TRUE(searched.ok) << searched.json;
  EXPECT_TRUE(searched.json.starts_with(R"({"items":[{"id":)")) << searched.json;
  auto listing = nlohmann::json::parse(searched.json);
  for (const char* member : {"skipped", "truncated", "profiles_scanned", "locations_checked", "elapsed_ms"})
    EXPECT_TRUE(listing.contains(member)) << member;
  nlohmann::json notepad, missing, docx;
  for (const auto& i : listing["items"]) {
    // The null checks keep the first match for notepad and missing; docx has no such check and
    // ends up as the last match.
    if (i["transform"] == "notepad_tab" && notepad.is_null()) notepad = i;
    if (i["kind"] == "recent_missing" && missing.is_null()) missing = i;
    if (i["detected_type"] == "docx" && i["kind"] == "unsaved") docx = i;
  }
  // The three entries are needed below for their ids, so the test stops if the search did not find
  // one of them.
  ASSERT_FALSE(notepad.is_null());
  ASSERT_FALSE(missing.is_null());
  ASSERT_FALSE(docx.is_null());
  // An entry for a missing recent file knows where that file used to be, while an unsaved document
  // has no such place.
  EXPECT_FALSE(missing["target_path"].is_null());
  EXPECT_TRUE(docx["target_path"].is_null());

  auto preview = f.ok("preview_unsaved", {{"id", notepad["id"]}});
  EXPECT_EQ(preview["mime"], "text/plain");
  EXPECT_FALSE(preview["base64"].get<std::string>().empty());

  TempDir dest;
  // Without ids the destination alone is checked. Only the presence of the members is tested here,
  // not their values.
  auto check = f.ok("check_unsaved_destination", {{"destDir", dest.str()}});
  EXPECT_TRUE(check.contains("ok"));
  EXPECT_TRUE(check.contains("same_physical_disk"));
  // Inside a searched folder is refused as part of the reply, not as an error.
  auto inside =
      f.ok("check_unsaved_destination", {{"ids", {docx["id"]}}, {"destDir", root + "/Users/Ann/AppData/Local/Temp"}});
  EXPECT_EQ(inside["ok"], false);

  // One id for each outcome: a document that is copied, a listed entry without content to copy,
  // and an id that is not in the listing.
  auto restored = f.ok("restore_unsaved_items",
                       {{"ids", {docx["id"], missing["id"], "not-an-id"}}, {"destDir", dest.str()}});
  // The unknown id gets no item, only a warning, while the missing file gets an item with its own
  // error.
  ASSERT_EQ(restored["items"].size(), 2u);
  for (const auto& item : restored["items"]) {
    // The request did not ask for an Office repair, so the repair result is null for both items.
    EXPECT_TRUE(item["repair"].is_null());
    if (item["id"] == missing["id"]) {
      EXPECT_EQ(item["error"].dump(), error_of("NOT_SUPPORTED", "recent_missing_use_deleted_file_scan"));
      EXPECT_TRUE(item["output_path"].is_null());
    } else {
      ASSERT_TRUE(item["error"].is_null()) << item;
      EXPECT_EQ(read_bytes(item["output_path"].get<std::string>()), read_bytes(docx["path"].get<std::string>()));
    }
  }
  const auto& warnings = restored["warnings"];
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "some_items_not_in_listing"), warnings.end());

  // A new search replaces the listing: ids of the old one are no longer accepted when ids change.
  Answer again = f.run("find_unsaved_files", {{"root", root + "/Windows.old"}});
  ASSERT_TRUE(again.ok) << again.json;
  // The id was valid for the first search, but the search of Windows.old has replaced that
  // listing.
  EXPECT_EQ(f.run("preview_unsaved", {{"id", notepad["id"]}}).json,
            error_of("INVALID_DATA", "item is not in the last listing"));
  // This path names a file inside the volume, not a folder, and is refused as a root.
  EXPECT_EQ(f.run("find_unsaved_files", {{"root", root + "/Users/Ann/Documents/here.txt"}}).json,
            error_of("INVALID_DATA", "root is not a folder"));
}

TEST(LostworkCommandTest, ThumbnailsAreListedPreviewedAndExportedFromTheLastListing) {
  VL_REQUIRE_FIXTURE(fx);
  LostworkFixture f;
  // A fresh App has no listing yet, so a preview before the first thumbcache_list is refused with
  // the same error as an unknown id.
  EXPECT_EQ(f.run("thumbcache_preview", {{"id", "x#1"}}).json,
            error_of("INVALID_DATA", "thumbnail is not in the last listing"));
  // The folder is given explicitly, so the listing comes from the fixture volume and not from the
  // machine that runs the test.
  const std::string dir = (fx / "vol/Users/Ann/AppData/Local/Microsoft/Windows/Explorer").string();
  Answer listed = f.run("thumbcache_list", {{"dir", dir}});
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_TRUE(listed.json.starts_with(R"({"thumbnails":[{"id":)")) << listed.json;
  auto listing = nlohmann::json::parse(listed.json);
  ASSERT_GE(listing["thumbnails"].size(), 3u);
  std::vector<std::string> types;
  for (const auto& t : listing["thumbnails"]) {
    types.push_back(t["file_type"]);
    EXPECT_EQ(t["cache_hash"].get<std::string>().size(), 16u);
  }
  for (const char* kind : {"jpeg", "png", "bmp"})
    EXPECT_NE(std::find(types.begin(), types.end(), kind), types.end()) << kind;
  EXPECT_FALSE(listing["skipped"].empty());  // the cache file that is not one

  const auto& first = listing["thumbnails"][0];
  auto preview = f.ok("thumbcache_preview", {{"id", first["id"]}});
  EXPECT_EQ(preview["mime"], "image/png");
  EXPECT_EQ(preview["truncated"], false);

  TempDir dest;
  // One listed id and one unknown: the known one is exported, the other is dropped with a warning
  // instead of failing the command.
  auto exported = f.ok("thumbcache_export", {{"ids", {first["id"], "unknown"}}, {"destDir", dest.str()}});
  ASSERT_EQ(exported["items"].size(), 1u);
  const auto& item = exported["items"][0];
  ASSERT_TRUE(item["error"].is_null()) << item;
  EXPECT_EQ(item["file_type"], first["file_type"]);
  // The size in the export reply, the size in the listing and the size of the file on disk must
  // all agree.
  EXPECT_EQ(item["bytes"], first["data_len"]);
  EXPECT_EQ(fs::file_size(item["output_path"].get<std::string>()), first["data_len"].get<uint64_t>());
  // The positions matter: the warning about unknown ids comes first and the note about low
  // resolution last.
  EXPECT_EQ(exported["warnings"].front(), "some_items_not_in_listing");
  EXPECT_EQ(exported["warnings"].back(), "thumbnails_are_low_resolution_copies");
  // With no known id left there is nothing to export, so the whole command fails, unlike the mixed
  // selection above.
  EXPECT_EQ(f.run("thumbcache_export", {{"ids", {"unknown"}}, {"destDir", dest.str()}}).json,
            error_of("INVALID_DATA", "no thumbnails selected"));

  // An empty folder gives empty arrays; a missing one is refused.
  TempDir empty;
  EXPECT_EQ(f.run("thumbcache_list", {{"dir", empty.str()}}).json,
            R"({"thumbnails":[],"databases":[],"skipped":[],"truncated":false})");
  EXPECT_EQ(f.run("thumbcache_list", {{"dir", empty.str() + "/none"}}).json,
            error_of("INVALID_DATA", "thumbnail cache folder not found"));
  // The empty listing replaced the last one.
  EXPECT_FALSE(f.run("thumbcache_preview", {{"id", first["id"]}}).ok);
}

}  // namespace
}  // namespace vl::ipc
