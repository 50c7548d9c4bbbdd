// The thumbnail-cache reader on a database written from the CMMM layout (see
// tests/fixtures/lostwork_writer.py for the layout) and on hand-made entries, and the
// listing, preview and export entry points.
#include <sys/stat.h>

#include "app/lostwork.h"
#include "lostwork/thumbcache.h"
#include "lostwork_support.h"

namespace vl::lostwork {
namespace {

using namespace test;
using std::chrono::seconds;

// Ann's Explorer cache folder in the fixture volume. The list command, given the volume root or
// Ann's profile folder, must arrive at this same folder.
fs::path cache_dir(const fs::path& fx) { return fx / "vol/Users/Ann/AppData/Local/Microsoft/Windows/Explorer"; }

TEST(Thumbcache, ListsTheFixtureDatabase) {
  VL_REQUIRE_FIXTURE(fx);
  CancelFlag cancel;
  auto listing = list_thumbcache(cache_dir(fx).string(), cancel, seconds(60));
  ASSERT_EQ(listing.thumbnails.size(), 3u);
  EXPECT_FALSE(listing.truncated);
  ASSERT_EQ(listing.databases.size(), 1u);  // thumbcache_idx.db is never read
  EXPECT_EQ(listing.databases[0].first, (cache_dir(fx) / "thumbcache_256.db").string());
  // A database with a bad signature does not fail the listing. It goes into `skipped` as a pair of
  // its full path and a reason code.
  ASSERT_EQ(listing.skipped.size(), 1u);
  EXPECT_EQ(listing.skipped[0], std::pair((cache_dir(fx) / "thumbcache_32.db").string(), std::string("thumbcache_bad_signature")));
  // The larger picture first.
  EXPECT_EQ(listing.thumbnails[0].file_type, FileKind::Png);
  EXPECT_EQ(listing.thumbnails[0].width, 256u);
  EXPECT_EQ(listing.thumbnails[0].cache_hash, "1111222233334444");
  EXPECT_EQ(listing.thumbnails[1].file_type, FileKind::Jpeg);
  EXPECT_EQ(listing.thumbnails[1].width, 96u);
  EXPECT_EQ(listing.thumbnails[1].height, 72u);
  EXPECT_EQ(listing.thumbnails[2].file_type, FileKind::Bmp);
  // The hash is written as 16 lower-case hex digits with leading zeros kept, so a value of
  // 0xabcdef fills only the last six places.
  EXPECT_EQ(listing.thumbnails[2].cache_hash, "0000000000abcdef");
  // Each extracted picture is the file the database was made from.
  for (const auto& t : listing.thumbnails) {
    // Extraction reads the database again through the entry's own fields, so it depends on the
    // file still being as it was when listed.
    auto bytes = extract_thumbnail(t);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(bytes->size(), t.data_len);
    // `offset` is where the entry starts, not where its picture starts (`data_offset`). Written in
    // decimal after the path, it tells apart two entries of one database.
    EXPECT_EQ(t.id, t.db_path + "#" + std::to_string(t.offset));
  }
}

// Builds a zero-filled entry with the CMMM marker in bytes 0 to 3, its size in bytes 4 to 7 and
// the picture bytes at `image_at`. Nothing is resized: `size` must be at least 8, and `image_at`
// plus the picture length must not exceed it.
std::vector<uint8_t> entry_with(size_t size, size_t image_at, const std::vector<uint8_t>& image) {
  std::vector<uint8_t> e(size, 0);
  e[0] = 'C', e[1] = 'M', e[2] = 'M', e[3] = 'M';
  // Little-endian size field: 5000 is 0x1388, so bytes 4 to 7 become 88 13 00 00.
  for (int i = 0; i < 4; ++i) e[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (8 * i));
  std::copy(image.begin(), image.end(), e.begin() + static_cast<std::ptrdiff_t>(image_at));
  return e;
}

TEST(Thumbcache, PayloadWindow) {
  const std::vector<uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0};
  const std::vector<uint8_t> png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  const std::vector<uint8_t> bmp{'B', 'M'};
  EXPECT_EQ(find_thumbnail_payload(entry_with(5000, 23, jpeg)), std::nullopt);
  // The whole signature has to fit before the end of the searched window, so the last usable start
  // depends on its length. The 8-byte PNG signature at 4112 ends at 4120 and is found; at 4118 it
  // would end at 4126 and is not. The 2-byte BMP signature at 4118 ends at 4120 and is found.
  EXPECT_EQ(find_thumbnail_payload(entry_with(5000, 4112, png)), 4112u);
  EXPECT_EQ(find_thumbnail_payload(entry_with(5000, 4118, png)), std::nullopt);
  EXPECT_EQ(find_thumbnail_payload(entry_with(5000, 4118, bmp)), 4118u);
  // Two signatures in one entry: the lower offset wins, here the BMP at 30 over the JPEG at 100.
  auto both = entry_with(5000, 100, jpeg);
  std::copy(bmp.begin(), bmp.end(), both.begin() + 30);
  EXPECT_EQ(find_thumbnail_payload(both), 30u);
  // That BMP has width 0: not recognised, so the entry lists nothing although a JPEG follows.
  EXPECT_FALSE(probe_thumbnail_payload(std::span<const uint8_t>(both).subspan(30)));
}

TEST(Thumbcache, ProbeRules) {
  std::vector<uint8_t> png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // A PNG header holds width and height in bytes 16 to 23, so 23 bytes stop one short of the
  // height and the probe refuses them.
  png.resize(23, 0);
  EXPECT_FALSE(probe_thumbnail_payload(png));
  png.resize(100, 0);
  auto p = probe_thumbnail_payload(png);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->length, 100u);  // no IEND: the rest of the entry
  // After the start marker and the scan marker come eight filler bytes, then the end marker at
  // indexes 12 and 13. The length is therefore 14, and the two trailing 7s are left out of the
  // picture.
  std::vector<uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xDA, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xD9, 7, 7};
  auto j = probe_thumbnail_payload(jpeg);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->width, std::nullopt);  // the scan starts before any frame header
  EXPECT_EQ(j->length, 14u);
}

TEST(Thumbcache, NamesDamagedEntriesAndChangedFiles) {
  TempDir dir;
  VL_REQUIRE_FIXTURE(fx);
  const auto real = read_bytes(cache_dir(fx) / "thumbcache_256.db");
  // All three files hold the same valid database, so only the names decide: upper case is
  // accepted, and both idx names are passed over.
  for (const char* name : {"THUMBCACHE_256.DB", "thumbcache_idx.db", "thumbcache_96.idx.db"}) {
    write_bytes(dir.path() / name, real);
  }
  CancelFlag cancel;
  auto listing = list_thumbcache(dir.str(), cancel, seconds(60));
  ASSERT_EQ(listing.databases.size(), 1u);
  EXPECT_EQ(listing.thumbnails.size(), 3u);

  // An entry whose size field is out of range is stepped over by 4 bytes.
  std::vector<uint8_t> db{'C', 'M', 'M', 'M', 0, 0, 0, 0};
  auto bad = entry_with(40, 0, {});
  // The size field now says 16 although the entry takes up 40 bytes. The real entries start at 8 +
  // 40 = 48, a multiple of 4, so steps of 4 bytes land exactly on their first marker.
  bad[4] = 16;
  db.insert(db.end(), bad.begin(), bad.end());
  // The fixture's entries begin after a 24-byte file header, which is dropped here.
  const auto good_entry = std::vector<uint8_t>(real.begin() + 24, real.end());
  db.insert(db.end(), good_entry.begin(), good_entry.end());
  write_bytes(dir.path() / "THUMBCACHE_256.DB", db);
  listing = list_thumbcache(dir.str(), cancel, seconds(60));
  EXPECT_EQ(listing.thumbnails.size(), 3u);

  // The file rewritten with another picture kind where a JPEG was listed; then cut short.
  const ThumbnailEntry jpeg = listing.thumbnails[1];
  // The edits below overwrite this entry's first picture bytes, so it has to be the JPEG for the
  // kind to change.
  ASSERT_EQ(jpeg.file_type, FileKind::Jpeg);
  auto rewritten = db;
  rewritten[jpeg.data_offset] = 'B';
  rewritten[jpeg.data_offset + 1] = 'M';
  write_bytes(dir.path() / "THUMBCACHE_256.DB", rewritten);
  EXPECT_EQ(extract_thumbnail(jpeg).error().message, "thumbnail_changed_since_listing");
  // Ten bytes of the picture remain, so the listed length now runs past the end of the file.
  rewritten.resize(jpeg.data_offset + 10);
  write_bytes(dir.path() / "THUMBCACHE_256.DB", rewritten);
  EXPECT_EQ(extract_thumbnail(jpeg).error().message, "thumbnail outside cache file");

  // A second flag, because `cancel` is used again below and has to stay unset. Cancelling gives a
  // listing marked truncated, not an error.
  CancelFlag cancelled;
  cancelled.cancel();
  EXPECT_TRUE(list_thumbcache(dir.str(), cancelled, seconds(60)).truncated);
  EXPECT_EQ(list_thumbcache((dir.path() / "none").string(), cancel, seconds(60)).skipped[0].second, "read_dir_failed");
}

// Markers whose entry header is rejected, one every 4 bytes over 3 MiB, around two copies of the
// fixture's entries: one copy straddles the end of the first 1 MiB read, the other lies inside a
// later read. The scan finds exactly the six entries, with their offsets.
TEST(Thumbcache, RejectedMarkersAroundEntriesAcrossReadBoundaries) {
  VL_REQUIRE_FIXTURE(fx);
  const auto real = read_bytes(cache_dir(fx) / "thumbcache_256.db");
  const std::vector<uint8_t> entries(real.begin() + 24, real.end());
  std::vector<uint8_t> db;
  // Appends whole 4-byte markers until the size is at least `end`, so it can overshoot by up to 3
  // bytes. That is why `first` and `second` are taken from the real size. Each filler marker has
  // another marker where its size field would be, which reads as 0x4D4D4D43, far larger than the
  // file.
  auto fill_to = [&](size_t end) {
    while (db.size() < end) db.insert(db.end(), {'C', 'M', 'M', 'M'});
  };
  // Leaves 52 bytes of the first read for the start of the copy; the rest falls into the next
  // read.
  fill_to(kThumbScanBlock - 52);
  const size_t first = db.size();
  db.insert(db.end(), entries.begin(), entries.end());
  fill_to(5 * kThumbScanBlock / 2);
  const size_t second = db.size();
  db.insert(db.end(), entries.begin(), entries.end());
  fill_to(3 * kThumbScanBlock);
  TempDir dir;
  write_bytes(dir.path() / "thumbcache_1024.db", db);
  CancelFlag cancel;
  auto listing = list_thumbcache(dir.str(), cancel, seconds(600));
  EXPECT_FALSE(listing.truncated);
  EXPECT_TRUE(listing.skipped.empty());
  auto reference = list_thumbcache(cache_dir(fx).string(), cancel, seconds(60));
  std::vector<uint64_t> want, got;
  for (const auto& t : reference.thumbnails) {
    // Taking off the 24-byte header gives the entry's place within the copied block. The fixture
    // entry at 24 is thus expected at `first` and at `second`.
    want.push_back(t.offset - 24 + first);
    want.push_back(t.offset - 24 + second);
  }
  for (const auto& t : listing.thumbnails) {
    got.push_back(t.offset);
    // Matching entry offsets do not prove the picture offsets right; extracting each picture
    // checks those too.
    EXPECT_TRUE(extract_thumbnail(t)) << t.offset;
  }
  // Listings are ordered by picture and not by offset, so both sides are sorted first. Repeats are
  // kept, so an entry listed twice would fail the comparison.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST(ThumbcacheCommands, ListPreviewExport) {
  VL_REQUIRE_FIXTURE(fx);
  auto app = test_app();
  EXPECT_EQ(app::thumbcache_preview_core(*app, "x", vl::CancelFlag()).error().message,
            "thumbnail is not in the last listing");
  EXPECT_EQ(
      app::thumbcache_list_core(*app, std::string(" ") + cache_dir(fx).string(), vl::CancelFlag()).error().message,
      "thumbnail cache folder not found");
  auto listing = app::thumbcache_list_core(*app, cache_dir(fx).string(), vl::CancelFlag());
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->thumbnails.size(), 3u);
  for (const auto& t : listing->thumbnails) {
    auto preview = app::thumbcache_preview_core(*app, t.id, vl::CancelFlag());
    ASSERT_TRUE(preview) << preview.error().message;
    EXPECT_EQ(preview->mime, "image/png");
    EXPECT_EQ(preview->note, "preview_rendered_thumbnail");
  }
  TempDir dest;
  const std::string jpeg_id = listing->thumbnails[1].id;
  auto exported =
      app::thumbcache_export_core(*app, {{jpeg_id, "unknown", jpeg_id}, dest.str(), false}, vl::CancelFlag());
  ASSERT_TRUE(exported) << exported.error().message;
  ASSERT_EQ(exported->items.size(), 2u);
  EXPECT_EQ(*exported->items[0].output_path, (dest.path() / "thumbcache_256_00c0ffee12345678.jpg").string());
  EXPECT_EQ(*exported->items[1].output_path, (dest.path() / "thumbcache_256_00c0ffee12345678 (1).jpg").string());
  EXPECT_EQ(exported->items[0].validation, IntegrityStatus::Validated);
  EXPECT_EQ(exported->warnings.front(), "some_items_not_in_listing");
  EXPECT_EQ(exported->warnings.back(), "thumbnails_are_low_resolution_copies");
  if (have_tool("jpeginfo")) {
    EXPECT_TRUE(vl::test::run_quiet("jpeginfo -c '" + *exported->items[0].output_path + "' >/dev/null"));
  }
  EXPECT_EQ(app::thumbcache_export_core(*app, {{"unknown"}, dest.str(), false}, vl::CancelFlag()).error().message,
            "no thumbnails selected");
  json::Writer w;
  app::write_thumb_export_result(w, *exported);
  EXPECT_NE(w.text().find("\"file_type\":\"jpeg\",\"validation\":\"Validated\",\"error\":null"), std::string::npos);
}

// A volume root or a profile folder lists the caches of its users; a folder holding neither
// still lists (nothing) rather than failing.
TEST(ThumbcacheCommands, AVolumeOrProfileFolderFindsItsUsersCaches) {
  VL_REQUIRE_FIXTURE(fx);
  auto app = test_app();
  for (const fs::path& named : {fx / "vol", fx / "vol/Users/Ann"}) {
    auto listing = app::thumbcache_list_core(*app, named.string(), vl::CancelFlag());
    ASSERT_TRUE(listing) << named;
    EXPECT_EQ(listing->thumbnails.size(), 3u) << named;
    ASSERT_EQ(listing->databases.size(), 1u) << named;
    EXPECT_EQ(listing->databases[0].first, (cache_dir(fx) / "thumbcache_256.db").string());
  }
  TempDir empty;
  auto none = app::thumbcache_list_core(*app, empty.str(), vl::CancelFlag());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->thumbnails.empty());
}

TEST(ThumbcacheCommands, WithoutAFolderSearchesMountedWindowsVolumes) {
  VL_REQUIRE_FIXTURE(fx);
  auto app = test_app();
  ::unsetenv("LOCALAPPDATA");
  app->overview_lister = []() -> Result<std::vector<diagnostics::Target>> { return std::vector<diagnostics::Target>{}; };
  EXPECT_EQ(app::thumbcache_list_core(*app, std::nullopt, vl::CancelFlag()).error().kind, ErrorKind::NotSupported);
  const std::string vol = (fx / "vol").string();
  app->overview_lister = [vol]() -> Result<std::vector<diagnostics::Target>> {
    diagnostics::Target t;
    t.target_type = diagnostics::TargetType::Volume;
    t.target_id = "vol:" + vol;
    t.path = "/dev/sdz1";
    t.file_system = FilesystemKind::Ntfs;
    return std::vector<diagnostics::Target>{t};
  };
  auto listing = app::thumbcache_list_core(*app, "  ", vl::CancelFlag());
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_EQ(listing->thumbnails.size(), 3u);
}

}  // namespace
}  // namespace vl::lostwork
