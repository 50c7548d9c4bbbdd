// The Recycle Bin reader over hand-made index records (the format's edge cases) and over a
// fixture volume whose listing rifiuti-vista must agree with, and the restore of its items.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <regex>
#include <thread>

#include "app/lostwork.h"
#include "domain/json/writer.h"
#include "lostwork/copy.h"
#include "lostwork/recyclebin.h"
#include "lostwork_support.h"
#include "safety/naming.h"

namespace vl::lostwork {
namespace {

using namespace test;

// Builds a version 2 record: 28 header bytes, then the path in UTF-16LE with no NUL added. Byte 0
// is the version, bytes 16 to 23 hold the deletion time and bytes 24 to 27 the path length in
// UTF-16 units, both little-endian; the size at bytes 8 to 15 stays 0. The declared length is
// taken as given and not checked against the path, so a test can declare more or fewer units than
// it stores. For a valid record, pass the path's real length.
std::vector<uint8_t> v2_record(const std::u16string& path, uint32_t declared_units, uint64_t filetime = 0) {
  std::vector<uint8_t> b(28, 0);
  b[0] = 2;
  // The shift picks byte i of the number, lowest first, so the record comes out the same whatever
  // the byte order of the machine running the test.
  for (int i = 0; i < 8; ++i) b[16 + static_cast<size_t>(i)] = static_cast<uint8_t>(filetime >> (8 * i));
  for (int i = 0; i < 4; ++i) b[24 + static_cast<size_t>(i)] = static_cast<uint8_t>(declared_units >> (8 * i));
  for (char16_t c : path) {
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  return b;
}

// Builds a version 1 record, which has no length field: the path follows the 24 header bytes
// directly. The total decides everything else, since the final resize either pads with zeros or
// cuts the path. With 30 bytes "abc" fills the 6 bytes after the header and no terminator follows
// it. The deletion time is left at 0, which reads as no time.
std::vector<uint8_t> v1_record(size_t total, const std::u16string& path) {
  std::vector<uint8_t> b(24, 0);
  b[0] = 1;
  for (char16_t c : path) {
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.resize(total, 0);
  return b;
}

// FILETIME counts 100-nanosecond ticks from 1601, so the seconds between 1601 and 1970 are added
// before scaling by ten million. Unix second 0 becomes 116,444,736,000,000,000. The sum must not
// be negative, because it is cast to an unsigned type.
uint64_t filetime_of(int64_t unix_seconds) { return static_cast<uint64_t>(unix_seconds + 11'644'473'600LL) * 10'000'000ULL; }

TEST(RecycleInfo, FormatEdgeCases) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string expect;  // the path, or the error's text form
  };
  // Declares 5 units but stores 4, so the record is also too short. The expected error names the
  // version, which means the version has to be judged before the path length.
  std::vector<uint8_t> v3 = v2_record(u"C:\\x", 5);
  v3[0] = 3;
  // The truncated case declares 10 units and so needs 28 + 20 = 48 bytes, but is cut to 40. Paths
  // holding a NUL are built with an explicit length, because a plain literal would end at the NUL.
  // The surrogate after a NUL must leave no trace in the result: the path is cut at the NUL before
  // anything behind it counts.
  const std::vector<Case> cases{
      {"short header", std::vector<uint8_t>(23, 0), "InvalidData: $I: short header"},
      {"v1 of 30 bytes", v1_record(30, u"abc"), "abc"},
      {"v1 of 25 bytes", v1_record(25, u""), "InvalidData: $I v1: short path"},
      {"v2 length 0", v2_record(u"C:\\x", 0), "InvalidData: $I v2: bad path length"},
      {"v2 length 32769", v2_record(u"C:\\x", 32'769), "InvalidData: $I v2: bad path length"},
      {"v2 truncated", [] { auto b = v2_record(u"C:\\abcdefgh", 10); b.resize(40); return b; }(),
       "InvalidData: $I v2: truncated path"},
      {"v3", v3, "InvalidData: $I: unknown version 3"},
      {"empty path", v2_record(std::u16string(u"\0abc", 4), 4), "InvalidData: $I: empty path"},
      {"lone surrogate", v2_record(std::u16string(u"a\xD800", 2), 2), "a\xEF\xBF\xBD"},  // NTFS allows it: shown as U+FFFD
      {"surrogate after NUL", v2_record(std::u16string(u"ab\0\xD800", 4), 4), "ab"},
      {"non-ASCII", v2_record(u"C:\\Документы\\日本.txt", 19), "C:\\Документы\\日本.txt"},
  };
  for (const auto& c : cases) {
    auto info = parse_recycle_info(c.bytes);
    // One string stands for either outcome, so a record that parses when it should fail shows its
    // path in the failure message, and the reverse shows the error.
    EXPECT_EQ(info ? info->original_path : format_domain_error(info.error()), c.expect) << c.what;
  }
}

TEST(RecycleInfo, DeletionTimeWindow) {
  // Dereferences the parse result unchecked, which holds because the record is valid: "C:\x" is 4
  // units and 4 are declared. An implausible time therefore has to clear the time alone and not
  // fail the record.
  auto at = [](uint64_t ft) { return parse_recycle_info(v2_record(u"C:\\x", 4, ft))->deleted_at; };
  EXPECT_EQ(at(0), std::nullopt);
  EXPECT_EQ(at(filetime_of(315'532'799)), std::nullopt);  // 1979-12-31 23:59:59
  // The window includes its first second, 1980-01-01 00:00:00, and excludes its end, the first
  // second of 2200. The four calls sit on both sides of each bound.
  EXPECT_EQ(at(filetime_of(315'532'800)), 315'532'800);
  EXPECT_EQ(at(filetime_of(7'258'118'399)), 7'258'118'399);
  EXPECT_EQ(at(filetime_of(7'258'118'400)), std::nullopt);  // 2200-01-01
}

// The folder "$RECYCLE.BIN" and the plain file "$recycle.bin" are made side by side, so the
// temporary folder must be on a case-sensitive filesystem.
TEST(RecycleBin, RootFoldersAndPairing) {
  TempDir vol;
  const fs::path user = vol.path() / "$RECYCLE.BIN" / "S-1-5-21-9";
  write_bytes(user / "$IAB12CD.txt", v2_record(u"C:\\a.txt", 8, filetime_of(1'700'000'000)));
  // The data file differs from its index file in case, in both the key and the extension, and must
  // still be paired with it. The listing then reports the name as it is on disk.
  write_text(user / "$rab12cd.TXT", "data");
  write_bytes(user / "$ILONELY.txt", v2_record(u"C:\\b.txt", 8, filetime_of(1'700'000'000)));
  write_bytes(user / "$INOTIME.txt", v2_record(u"C:\\0.txt", 8));
  fs::create_directories(user / "$IFOLDER");  // a folder is not an index file
  // Neither the bare "$I" nor the empty index file under "$Recycle.Bin.old" would parse. If either
  // were read it would appear among the skipped places, so the single skipped entry checked below
  // also proves that both were passed over.
  write_text(user / "$I", "x");
  write_text(vol.path() / "$Recycle.Bin.old" / "S-1" / "$IZZZ.txt", "");
  write_text(vol.path() / "$RECYCLE.BIN" / "plain.txt", "ignored");
  write_text(vol.path() / "$recycle.bin", "");  // a plain file cannot be listed: skipped
  auto listing = list_recycle_bin(vol.str());
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), 3u);
  // Same second: by original path; no time: last.
  EXPECT_EQ(listing->entries[0].original_path, "C:\\a.txt");
  EXPECT_EQ(listing->entries[0].data_path, (user / "$rab12cd.TXT").string());
  EXPECT_FALSE(listing->entries[0].is_directory);
  EXPECT_EQ(listing->entries[0].owner_sid, "S-1-5-21-9");
  EXPECT_EQ(listing->entries[1].original_path, "C:\\b.txt");
  EXPECT_EQ(listing->entries[1].data_path, std::nullopt);
  EXPECT_EQ(listing->entries[2].original_path, "C:\\0.txt");
  EXPECT_EQ(listing->entries[2].deleted_at, std::nullopt);
  ASSERT_EQ(listing->skipped.size(), 1u);
  EXPECT_EQ(listing->skipped[0].first, (vol.path() / "$recycle.bin").string());

  // A root that does not exist is an error, not an empty listing, so a mistyped volume cannot look
  // like an empty bin.
  EXPECT_FALSE(list_recycle_bin((vol.path() / "missing").string()));
}

// However an index file is read (in one read or several, stopping once its record is decided),
// the listing holds what its whole head parses to: bytes past the record, a path longer than
// the first read, both lengths of version 1, a record cut short, a file past the cap.
TEST(RecycleBin, ListsWhatTheWholeIndexFileParsesTo) {
  TempDir vol;
  const fs::path user = vol.path() / "$Recycle.Bin" / "S-1-5-21-5";
  const uint64_t when = filetime_of(1'700'000'000);
  std::map<std::string, std::vector<uint8_t>> files;
  // The record itself ends after 28 + 22 = 50 bytes; the 100,000 bytes added next must not change
  // what is read from it.
  files["$ITAIL.txt"] = v2_record(u"C:\\tail.txt", 11, when);
  files["$ITAIL.txt"].resize(files["$ITAIL.txt"].size() + 100'000, 0xAB);
  files["$ILONG.txt"] = v2_record(u"C:\\" + std::u16string(30'000, u'x'), 30'003, when);
  // Stores 5,003 units but declares 6,000, so the file ends before its record does and must be
  // skipped, however many reads it takes to find that out.
  files["$ICUT.txt"] = v2_record(u"C:\\" + std::u16string(5'000, u'y'), 6'000, when);
  files["$IV1.txt"] = v1_record(844, u"C:\\v1.txt");
  // 544 bytes is the 24-byte header plus a full path field of 260 units, or 520 bytes. The
  // 543-byte file below lacks one byte of that, and its size must then be reported as unknown
  // while its path is still read.
  files["$IV1EXACT.txt"] = v1_record(544, u"C:\\v1e.txt");
  files["$IV1SHORT.txt"] = v1_record(543, u"C:\\v1s.txt");
  files["$IV1HALF.txt"] = v1_record(300, u"C:\\v1h.txt");
  files["$ITINY.txt"] = std::vector<uint8_t>(27, 2);
  files["$IHUGE.txt"] = v2_record(u"C:\\huge", 32'768, when);
  files["$IHUGE.txt"].resize(kMaxRecycleInfoBytes + 5'000, 0x41);
  for (const auto& [name, bytes] : files) write_bytes(user / name, bytes);
  auto listing = list_recycle_bin(vol.str());
  ASSERT_TRUE(listing);
  // Each file has to end up either listed or skipped. Without this count, a file dropped silently
  // could go unnoticed until one of the lookups below.
  ASSERT_EQ(listing->entries.size() + listing->skipped.size(), files.size());
  std::map<std::string, const RecycleEntry*> listed;
  // The map points into the listing's entries, so the listing must stay alive and unchanged while
  // the map is used.
  for (const auto& e : listing->entries) listed[fs::path(e.info_path).filename().string()] = &e;
  std::map<std::string, std::string> skipped;
  for (const auto& [path, reason] : listing->skipped) skipped[fs::path(path).filename().string()] = reason;
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    // The parser gets at most the capped number of bytes, the same limit the listing works under,
    // so the two can be compared for the oversized file as well.
    const auto head = std::span(bytes).first(std::min(bytes.size(), kMaxRecycleInfoBytes));
    const auto expected = parse_recycle_info(head);
    if (!expected) {
      // If the name is absent, the lookup yields an empty reason, which fails the comparison
      // instead of throwing.
      EXPECT_EQ(skipped[name], format_domain_error(expected.error()));
      continue;
    }
    ASSERT_TRUE(listed.contains(name));
    EXPECT_EQ(listed[name]->original_path, expected->original_path);
    EXPECT_EQ(listed[name]->size, expected->original_size);
    EXPECT_EQ(listed[name]->deleted_at, expected->deleted_at);
    EXPECT_EQ(listed[name]->format_version, expected->format_version);
  }
  // The path is pure ASCII, so its 30,003 UTF-16 units become as many UTF-8 bytes.
  EXPECT_EQ(listed.at("$ILONG.txt")->original_path.size(), 30'003u);
  EXPECT_EQ(listed.at("$IV1SHORT.txt")->size, std::nullopt);
  EXPECT_TRUE(skipped.contains("$ICUT.txt") && skipped.contains("$ITINY.txt"));
}

// The index files may be read on many threads and in any order, across the blocks they are
// read in: the listing is that of reading them one by one (the same entries, pairs, skipped
// places and order).
TEST(RecycleBin, ReadInParallelListsAsOneByOne) {
  TempDir vol;
  const fs::path user = vol.path() / "$Recycle.Bin" / "S-1-5-21-7";
  // The time expression groups as (i % 7) / 6, which is 1 when i % 7 is 6 and 0 otherwise. Item 6
  // thus takes the second of item 5, and item 4199 that of item 4198. Such pairs have equal times
  // and can be ordered by path alone.
  for (int i = 0; i < 4200; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "%05X", i);
    // Every seventh shares its deletion second with the one before: the path orders them.
    const uint64_t when = filetime_of(1'600'000'000 + (i - i % 7 / 6));
    write_bytes(user / ("$I" + std::string(key) + ".txt"), v2_record(u"C:\\f\\" + std::u16string(key, key + 5), 10, when));
    // Just a third of the items have data, so an entry paired with a neighbour's file would show
    // up when the two listings are compared.
    if (i % 3 == 0) write_text(user / ("$R" + std::string(key) + ".txt"), "d");
  }
  write_bytes(user / "$IBROKEN.txt", v2_record(u"C:\broken", 40));  // declared longer than it is
  write_bytes(user / "$IDUP.txt", v2_record(u"C:\\dup", 6));  // no time: last
  write_text(user / "$RDUP.txt", "upper");
  write_text(user / "$rdup.TXT", "lower");  // later in name order: this one
  const auto one_by_one = list_recycle_bin(vol.str());
  ASSERT_TRUE(one_by_one);
  // Runs the body exactly once for each index, as a caller of this callback needs, but on four
  // threads that each take every fourth index from the highest down. The threads hold a reference
  // to the body, so all of them must be joined before the function returns.
  const ForEachIndex backwards_on_threads = [](size_t count, const std::function<void(size_t)>& body) {
    std::vector<std::thread> threads;
    for (size_t part = 4; part-- > 0;) {
      threads.emplace_back([&body, count, part] {
        for (size_t i = count; i-- > 0;) {
          if (i % 4 == part) body(i);
        }
      });
    }
    for (auto& t : threads) t.join();
  };
  const auto parallel = list_recycle_bin(vol.str(), backwards_on_threads);
  ASSERT_TRUE(parallel);
  // The 4,200 numbered items plus "$IDUP.txt"; the broken record counts among the skipped places
  // instead.
  ASSERT_EQ(parallel->entries.size(), 4201u);
  EXPECT_EQ(parallel->entries, one_by_one->entries);
  EXPECT_EQ(parallel->skipped, one_by_one->skipped);
  ASSERT_EQ(parallel->skipped.size(), 1u);
  EXPECT_EQ(parallel->skipped[0].first, (user / "$IBROKEN.txt").string());
  EXPECT_EQ(parallel->entries[0].original_path, "C:\\f\\01066");  // newest, with 01067
  EXPECT_EQ(parallel->entries[1].original_path, "C:\\f\\01067");
  // Item 4197 is hexadecimal 01065 and divisible by 3, so it has a data file. It comes third
  // because the two items before it share the newest second.
  EXPECT_EQ(parallel->entries[2].data_path, (user / "$R01065.txt").string());
  EXPECT_EQ(parallel->entries.back().data_path, (user / "$rdup.TXT").string());
  // The answer's text, its entries written in parts on threads, is the one writer's.
  json::Writer whole;
  // The single writer's text is the reference. The text built in parts must equal it byte for
  // byte, with the threaded callback and with none given.
  write_recycle_listing(whole, *parallel);
  EXPECT_EQ(recycle_listing_text(*parallel, backwards_on_threads), whole.text());
  EXPECT_EQ(recycle_listing_text(*parallel), whole.text());
}

// rifiuti-vista reads each per-user folder; its records must be ours.
TEST(RecycleBin, FixtureListingMatchesRifiuti) {
  // The macro returns from the test body when the fixture is absent, after the failure has been
  // recorded, so the code below can rely on the folder.
  VL_REQUIRE_FIXTURE(fx);
  ASSERT_TRUE(have_tool("rifiuti-vista")) << "rifiuti-vista (rifiuti2) missing";
  auto listing = list_recycle_bin((fx / "vol").string());
  ASSERT_TRUE(listing);
  std::map<std::string, const RecycleEntry*> ours;
  for (const auto& e : listing->entries) ours[fs::path(e.info_path).filename().string()] = &e;

  // The raw string needs its own delimiter "re", because the pattern contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early. The groups are
  // index name, time, size and path.
  const std::regex record(R"re(<record index="([^"]+)" time="([^"]*)" size="(\d+)">\s*<path><!\[CDATA\[(.*?)\]\]></path>)re");
  size_t seen = 0;
  for (const auto& user : fs::directory_iterator(fx / "vol" / "$Recycle.Bin")) {
    // The single quotes keep the shell from expanding the dollar sign in "$Recycle.Bin" as a
    // variable.
    const std::string xml = command_output("cd '" + user.path().parent_path().string() + "' && rifiuti-vista -x '" +
                                           user.path().filename().string() + "' 2>/dev/null");
    for (std::sregex_iterator it(xml.begin(), xml.end(), record), end; it != end; ++it) {
      ++seen;
      const std::string index = (*it)[1];
      // This must come before the lookup below, which would otherwise insert a null pointer for an
      // unknown name and then dereference it.
      ASSERT_TRUE(ours.contains(index)) << index;
      const RecycleEntry& e = *ours[index];
      EXPECT_EQ(e.original_path, (*it)[4]) << index;
      EXPECT_EQ(std::to_string(e.size.value_or(0)), (*it)[3]) << index;
      EXPECT_EQ(e.owner_sid, user.path().filename().string());
      ASSERT_TRUE(e.deleted_at);
      char when[32];
      const time_t t = static_cast<time_t>(*e.deleted_at);
      std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
      EXPECT_EQ(std::string(when), (*it)[2]) << index;
    }
  }
  // Guards the loop itself: if the tool printed nothing or its output no longer fitted the
  // pattern, no comparison would run and the test would pass without checking anything.
  EXPECT_EQ(seen, 6u);
  EXPECT_EQ(listing->entries.size(), 6u);  // the truncated record is skipped by both
  ASSERT_EQ(listing->skipped.size(), 1u);
  EXPECT_EQ(listing->skipped[0].second, "InvalidData: $I v2: truncated path");
  EXPECT_EQ(ours["$INODATA.pdf"]->data_path, std::nullopt);
  EXPECT_TRUE(ours["$IFOLD01"]->is_directory);

  json::Writer w;
  write_recycle_listing(w, *listing);
  // An item without data keeps its key with a null value, so readers of the JSON can rely on the
  // key being there.
  EXPECT_NE(w.text().find("\"data_path\":null,\"is_directory\":false"), std::string::npos);
}

// Records the format does not describe: the 543-byte version-1 record of localized Vista and a
// name with an unpaired surrogate. rifiuti-vista's reading is the reference; both restore.
TEST(RecycleBin, ShortVistaRecordAndSurrogateNameAsRifiutiReadsThem) {
  VL_REQUIRE_FIXTURE(fx);
  ASSERT_TRUE(have_tool("rifiuti-vista")) << "rifiuti-vista (rifiuti2) missing";
  const fs::path user = fx / "oddvol/$Recycle.Bin/S-1-5-21-1111-2222-3333-1004";
  auto listing = list_recycle_bin((fx / "oddvol").string());
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->skipped.empty());
  std::map<std::string, const RecycleEntry*> ours;
  for (const auto& e : listing->entries) ours[fs::path(e.info_path).filename().string()] = &e;
  ASSERT_EQ(ours.size(), 2u);

  const RecycleEntry& vista = *ours.at("$IVISTA1.exe");
  EXPECT_EQ(vista.original_path, "C:\\dd.exe");
  EXPECT_EQ(vista.deleted_at, 1'190'361'263);  // 2007-09-21 07:54:23 UTC
  EXPECT_EQ(vista.size, std::nullopt);
  EXPECT_EQ(vista.format_version, 1u);
  const RecycleEntry& odd = *ours.at("$ISURR01.txt");
  EXPECT_EQ(odd.original_path, "C:\\Users\\Ann\\bad\xEF\xBF\xBDname.txt");
  EXPECT_EQ(odd.size, 11u);

  // rifiuti-vista reads each record on its own (they are of two versions): same time and path;
  // it writes the unknown size as -1 and the lone surrogate as an escape.
  const std::regex record(R"re(<record index="([^"]+)" time="([^"]*)" size="(-?\d+)">\s*<path><!\[CDATA\[(.*?)\]\]></path>)re");
  for (const char* index : {"$IVISTA1.exe", "$ISURR01.txt"}) {
    TempDir one;
    fs::copy_file(user / index, one.path() / index);
    const std::string xml = command_output("rifiuti-vista -x '" + one.str() + "' 2>/dev/null");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(xml, m, record)) << index << xml;
    const RecycleEntry& e = *ours.at(index);
    std::string path = m[4];
    // The tool's escape is 8 characters long, from the opening to the closing angle bracket, and
    // is replaced by the 3 UTF-8 bytes of U+FFFD, the form our listing uses.
    if (auto esc = path.find("<\\uD800>"); esc != std::string::npos) path.replace(esc, 8, "\xEF\xBF\xBD");
    EXPECT_EQ(e.original_path, path) << index;
    EXPECT_EQ(e.size ? std::to_string(*e.size) : "-1", m[3]) << index;
    char when[32];
    const time_t t = static_cast<time_t>(*e.deleted_at);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    EXPECT_EQ(std::string(when), m[2]) << index;
  }
  json::Writer w;
  write_recycle_entry(w, vista);
  EXPECT_NE(w.text().find("\"size\":null"), std::string::npos) << w.text();

  auto app = test_app();
  TempDir dest;
  auto result =
      app::restore_recycle_items_core(*app, {(fx / "oddvol").string(), {}, dest.str(), false}, vl::CancelFlag());
  ASSERT_TRUE(result);
  ASSERT_EQ(result->items.size(), 2u);
  for (const auto& i : result->items) EXPECT_FALSE(i.error) << i.original_path;
  EXPECT_EQ(read_bytes(dest.path() / "C/dd.exe"), read_bytes(user / "$RVISTA1.exe"));
  EXPECT_EQ(read_bytes(dest.path() / "C/Users/Ann/bad\xEF\xBF\xBDname.txt"), read_bytes(user / "$RSURR01.txt"));
}

TEST(RecycleRestore, VolumeRootAndRelativeNames) {
  // All spellings of a bare drive, with or without colon, slash, spaces or capitals, lead to the
  // same root. A path with a folder behind the drive, or a mount path, is passed through
  // unchanged.
  for (const char* text : {"E", "e:", "E:\\", "E:/", " e: "}) EXPECT_EQ(app::recycle_volume_root(text), "E:\\") << text;
  EXPECT_EQ(app::recycle_volume_root("/mnt/win"), "/mnt/win");
  EXPECT_EQ(app::recycle_volume_root("E:\\Data"), "E:\\Data");
  // The drive letter becomes a capitalised folder, so "c:" and "C:" items share one tree, and a
  // network path starts with its server and share. When no name is left after the root, "recycled"
  // stands in, so the result is not empty.
  EXPECT_EQ(app::recycle_relative_name("C:\\Users\\user1\\report.docx"), "C/Users/user1/report.docx");
  EXPECT_EQ(app::recycle_relative_name("c:\\x.txt"), "C/x.txt");
  EXPECT_EQ(app::recycle_relative_name("\\\\server\\share\\f.txt"), "server/share/f.txt");
  EXPECT_EQ(app::recycle_relative_name("C:\\"), "C/recycled");
  EXPECT_EQ(app::recycle_relative_name("\\"), "recycled");
}

TEST(RecycleRestore, RestoresEveryItemUnderItsDriveFolder) {
  VL_REQUIRE_FIXTURE(fx);
  auto app = test_app();
  TempDir dest;
  const std::string vol = (fx / "vol").string();
  // The empty list of chosen items means all of them. A list that is not empty but matches nothing
  // restores nothing, as a later test shows.
  auto result = app::restore_recycle_items_core(*app, {vol, {}, dest.str(), false}, vl::CancelFlag());
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->items.size(), 6u);
  std::map<std::string, const app::RecycleRestoreItem*> by_path;
  for (const auto& i : result->items) by_path[i.original_path] = &i;

  const auto* report = by_path.at("C:\\Users\\Ann\\Documents\\report.docx");
  ASSERT_FALSE(report->error);
  EXPECT_EQ(*report->output_path, (dest.path() / "C/Users/Ann/Documents/report.docx").string());
  EXPECT_EQ(read_bytes(*report->output_path),
            read_bytes(fx / "vol/$Recycle.Bin/S-1-5-21-1111-2222-3333-1001/$RA1B2C3.docx"));
  EXPECT_EQ(report->files, 1u);
  EXPECT_EQ(by_path.at("c:\\Users\\Bob\\notes.txt")->output_path, (dest.path() / "C/Users/Bob/notes.txt").string());
  EXPECT_TRUE(fs::exists(dest.path() / "D/Photos/old.jpg"));

  const auto* folder = by_path.at("C:\\Users\\Ann\\Desktop\\Project");
  ASSERT_FALSE(folder->error);
  EXPECT_EQ(folder->files, 2u);
  EXPECT_EQ(folder->bytes, 9011u);
  EXPECT_TRUE(fs::exists(dest.path() / "C/Users/Ann/Desktop/Project/sub/b.txt"));
  // An empty subfolder is not recreated; the restored tree comes from the files alone, which is
  // also what the count of 2 covers.
  EXPECT_FALSE(fs::exists(dest.path() / "C/Users/Ann/Desktop/Project/empty"));

  const auto* gone = by_path.at("C:\\Users\\Ann\\gone.pdf");
  ASSERT_TRUE(gone->error);
  EXPECT_EQ(gone->error->message, "recycle_data_missing");
  EXPECT_EQ(gone->error->kind, ErrorKind::SourceReadError);
  // With no data nothing is written, so there is no output path to show.
  EXPECT_EQ(gone->output_path, std::nullopt);

  // The long non-ASCII name is kept as far as the naming policy allows, with its extension.
  const auto* long_item = by_path.at(std::string("C:\\Users\\Ann\\Документы\\") + [] {
    std::string s;
    // One repeat is 33 UTF-8 bytes, so eight make 264, and the ending adds 13: 277 bytes. That is
    // just 151 UTF-16 units, fine on NTFS, but more than the 255 bytes a Linux file name usually
    // may have, so the restore has to shorten it.
    for (int i = 0; i < 8; ++i) s += "очень длинное имя ";
    return s;
  }() + "日本語.txt");
  ASSERT_FALSE(long_item->error);
  EXPECT_TRUE(long_item->output_path->starts_with((dest.path() / "C/Users/Ann/Документы/очень длинное имя").string()));
  EXPECT_TRUE(long_item->output_path->ends_with(".txt"));
  EXPECT_EQ(long_item->bytes, 2100u);
}

// More files than one flush covers, a folder and a missing item among them: every item in
// the listing's order, each file whole under its final name, nothing left half named.
TEST(RecycleRestore, ManyItemsAcrossFlushBatches) {
  TempDir vol, dest;
  const fs::path user = vol.path() / "$Recycle.Bin" / "S-1";
  constexpr int kItems = 150;
  for (int i = 0; i < kItems; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "%06d", i);
    const std::string name = std::string("f") + key + ".txt";
    std::u16string original = u"C:\\many\\";
    for (char c : name) original.push_back(static_cast<char16_t>(c));
    // Each item is one second older than the one before. The listing runs from newest to oldest,
    // so result i belongs to item i, which the second loop relies on.
    write_bytes(user / ("$I" + std::string(key) + ".txt"),
                v2_record(original, static_cast<uint32_t>(original.size()), filetime_of(1'700'000'000 - i)));
    if (i == 70) {
      // Writing a file inside it creates the "$R" name as a folder, so this item is a folder even
      // though its name ends in ".txt".
      write_text(user / ("$R" + std::string(key) + ".txt") / "inside.txt", "folder item");
    } else if (i != 90) {  // 90 has lost its data
      write_text(user / ("$R" + std::string(key) + ".txt"), "content of " + name);
    }
  }
  auto app = test_app();
  auto result = app::restore_recycle_items_core(*app, {vol.str(), {}, dest.str(), false}, vl::CancelFlag());
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->items.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) {
    const auto& item = result->items[static_cast<size_t>(i)];
    char key[16];
    std::snprintf(key, sizeof key, "%06d", i);
    const std::string name = std::string("f") + key + ".txt";
    EXPECT_EQ(item.original_path, "C:\\many\\" + name);
    if (i == 90) {
      EXPECT_TRUE(item.error);
      continue;
    }
    ASSERT_FALSE(item.error) << i << " " << item.error->message;
    ASSERT_TRUE(item.output_path) << i;
    EXPECT_EQ(*item.output_path, (dest.path() / "C/many" / name).string());
    if (i == 70) {
      EXPECT_EQ(item.files, 1u);
      EXPECT_TRUE(fs::exists(dest.path() / "C/many" / name / "inside.txt"));
    } else {
      const std::string text = "content of " + name;
      EXPECT_EQ(item.bytes, text.size());
      EXPECT_EQ(read_bytes(*item.output_path), std::vector<uint8_t>(text.begin(), text.end()));
    }
  }
  // Looks through the whole destination, since a leftover partial file would not appear in any
  // item's result.
  for (const auto& e : fs::recursive_directory_iterator(dest.path())) {
    EXPECT_FALSE(safety::is_partial_output_name(e.path().filename().string())) << e.path();
  }
}

TEST(RecycleRestore, ChosenItemsMatchBySeparatorNotByCase) {
  VL_REQUIRE_FIXTURE(fx);
  auto app = test_app();
  TempDir dest;
  const std::string vol = (fx / "vol").string();
  const std::string info = vol + "/$Recycle.Bin/S-1-5-21-1111-2222-3333-1002/$IBOB001.txt";
  std::string backslashed = info;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  auto once =
      app::restore_recycle_items_core(*app, {vol, {backslashed, backslashed}, dest.str(), false}, vl::CancelFlag());
  ASSERT_TRUE(once);
  ASSERT_EQ(once->items.size(), 1u);
  EXPECT_EQ(once->warnings.back(), "some_items_not_in_recycle_bin");  // two paths, one item
  auto twice = app::restore_recycle_items_core(*app, {vol, {info}, dest.str(), false}, vl::CancelFlag());
  ASSERT_TRUE(twice);
  // The first restore already wrote "notes.txt", so the second must take a numbered name and leave
  // the earlier file alone.
  EXPECT_EQ(*twice->items[0].output_path, (dest.path() / "C/Users/Bob/notes (1).txt").string());
  EXPECT_TRUE(std::find(twice->warnings.begin(), twice->warnings.end(), "some_items_not_in_recycle_bin") ==
              twice->warnings.end());

  std::string upper = info;
  // 12 is the length of "$IBOB001.txt", so just the file name changes case and the folders before
  // it still match.
  upper.replace(upper.find("$IBOB001.txt"), 12, "$IBOB001.TXT");
  auto other_case = app::restore_recycle_items_core(*app, {vol, {upper}, dest.str(), false}, vl::CancelFlag());
  ASSERT_TRUE(other_case);
  EXPECT_TRUE(other_case->items.empty());
  EXPECT_EQ(other_case->warnings.back(), "some_items_not_in_recycle_bin");
}

TEST(RecycleRestore, DeepFolderFailsNamingItsFolderAndVanishedDataFails) {
  TempDir vol, dest;
  const fs::path user = vol.path() / "$Recycle.Bin" / "S-1";
  write_bytes(user / "$IDEEP01", v2_record(u"C:\\deep", 7, filetime_of(1'700'000'100)));
  fs::path p = user / "$RDEEP01";
  write_text(p / "a_top.txt", "top");  // before "d" in name order
  // Seventy nested folders exceed the nesting the copy accepts. The limit is met on the way down,
  // so "bottom.txt" is not reached.
  for (int i = 0; i < 70; ++i) p /= "d";
  write_text(p / "bottom.txt", "bottom");
  // The same without a file above the limit: the copy fails before it writes anything.
  write_bytes(user / "$IDEEP02", v2_record(u"C:\\deeper", 9, filetime_of(1'700'000'050)));
  fs::path q = user / "$RDEEP02";
  for (int i = 0; i < 70; ++i) q /= "d";
  write_text(q / "bottom.txt", "bottom");
  write_bytes(user / "$IGONE01.txt", v2_record(u"C:\\gone.txt", 11, filetime_of(1'700'000'000)));
  write_text(user / "$RGONE01.txt", "vanishes");
  auto listing = list_recycle_bin(vol.str());
  ASSERT_TRUE(listing);
  // The listing made above still holds the data path, so the copy below is sent to a file that is
  // gone. The later restore is given the volume alone and reports this item as well, which is why
  // three results are expected.
  fs::remove(user / "$RGONE01.txt");  // between a listing and a copy
  const auto gone = std::find_if(listing->entries.begin(), listing->entries.end(),
                                 [](const auto& e) { return e.original_path == "C:\\gone.txt"; });
  ASSERT_NE(gone, listing->entries.end());
  auto copied = copy_item_file(dest.str(), *gone->data_path, "gone.txt");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "entity not found");

  auto app = test_app();
  auto result = app::restore_recycle_items_core(*app, {vol.str(), {}, dest.str(), false}, vl::CancelFlag());
  ASSERT_TRUE(result);
  ASSERT_EQ(result->items.size(), 3u);
  std::map<std::string, const app::RecycleRestoreItem*> by_path;
  for (const auto& item : result->items) by_path[item.original_path] = &item;
  ASSERT_TRUE(by_path.contains("C:\\deep") && by_path.contains("C:\\deeper")) << ::testing::PrintToString(by_path);
  const auto& deeper = *by_path.at("C:\\deeper");
  ASSERT_TRUE(deeper.error);
  EXPECT_EQ(deeper.error->kind, ErrorKind::LimitExceeded);
  EXPECT_EQ(deeper.files, 0u);
  // The path is filled in although no file was written, so an output path on a failed folder item
  // does not prove that something is there; the file count tells that.
  EXPECT_EQ(deeper.output_path, (dest.path() / "C/deeper").string());  // where the item belongs
  const auto& deep = *by_path.at("C:\\deep");
  ASSERT_TRUE(deep.error);
  EXPECT_EQ(deep.error->message, "directory nesting too deep");
  EXPECT_EQ(deep.error->kind, ErrorKind::LimitExceeded);
  EXPECT_EQ(deep.files, 1u);  // top.txt was written before the limit
  EXPECT_EQ(deep.bytes, 3u);
  EXPECT_EQ(deep.output_path, (dest.path() / "C/deep").string());  // where the part written lies
  json::Writer w;
  app::write_recycle_restore_result(w, *result);
  EXPECT_NE(w.text().find("\"bytes\":3,\"files\":1,\"error\":{\"code\":\"LIMIT_EXCEEDED\""), std::string::npos)
      << w.text();
}

// A destination that fills during a file: that item fails and says nothing was written, and
// nothing of it is left behind (a hidden partial would take the room the next items need);
// the item after it still fits and is restored.
TEST(RecycleRestore, AFullDestinationFailsTheItemAndKeepsNothingOfIt) {
  TempDir vol, dest;
  // Mounting needs privileges that an ordinary user lacks, so the test is skipped without them.
  // The mount covers the temporary folder with a filesystem of 1 MiB.
  if (::mount("tmpfs", dest.str().c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a small tmpfs";
  // Declared after the temporary folders, so it is destroyed before them: the unmount has to come
  // first, because a folder that is still a mount point cannot be removed. It also runs when an
  // assertion leaves the test early.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount(path.c_str()); }
  } unmount{dest.str()};
  const fs::path user = vol.path() / "$Recycle.Bin" / "S-1";
  // The large item is 100 seconds newer, which puts it ahead of the small one in the listing. Its
  // 3 MiB are three times what the destination holds.
  write_bytes(user / "$IBIG01.bin", v2_record(u"C:\\big.bin", 10, filetime_of(1'700'000'100)));
  write_bytes(user / "$RBIG01.bin", std::vector<uint8_t>(3 << 20, 0x5a));
  write_bytes(user / "$ISMALL1.txt", v2_record(u"C:\\small.txt", 12, filetime_of(1'700'000'000)));
  write_text(user / "$RSMALL1.txt", "still fits");
  auto app = test_app();
  auto result = app::restore_recycle_items_core(*app, {vol.str(), {}, dest.str(), false}, vl::CancelFlag());
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->items.size(), 2u);
  for (const auto& item : result->items) {
    if (item.original_path == "C:\\big.bin") {
      ASSERT_TRUE(item.error);
      // The error must point at the destination, since the source was readable.
      EXPECT_EQ(item.error->kind, ErrorKind::DestinationInvalid);
      EXPECT_FALSE(item.output_path);
      EXPECT_EQ(item.bytes, 0u);
      EXPECT_EQ(item.files, 0u);
    } else {
      ASSERT_FALSE(item.error) << item.error->message;
      EXPECT_EQ(item.output_path, (dest.path() / "C/small.txt").string());
      EXPECT_EQ(item.bytes, 10u);
    }
  }
  uintmax_t left = 0;
  for (const auto& e : fs::recursive_directory_iterator(dest.path())) {
    EXPECT_FALSE(safety::is_partial_output_name(e.path().filename().string())) << e.path();
    if (e.is_regular_file()) left += e.file_size();
  }
  // The 10 bytes are exactly "still fits", so nothing of the large file remains under any name,
  // partial or final.
  EXPECT_EQ(left, 10u);
}

// A volume named by a folder that is not its own mount point still never receives the restore.
TEST(RecycleRestore, DestinationInsideTheVolumeIsRefused) {
  VL_REQUIRE_FIXTURE(fx);
  TempDir vol;
  // Works on a copy, so the attempted restore cannot alter the fixture that other tests share.
  fs::copy(fx / "vol" / "$Recycle.Bin", vol.path() / "$Recycle.Bin", fs::copy_options::recursive);
  fs::create_directories(vol.path() / "Users");
  auto app = test_app();
  auto result = app::restore_recycle_items_core(*app, {vol.str(), {}, vol.str() + "/Users", false}, vl::CancelFlag());
  // The whole call is refused, in contrast to the failures above that are reported item by item,
  // and the empty folder checked at the end shows that the refusal comes before any writing.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "destination rejected by safety policy");
  EXPECT_EQ(result.error().kind, ErrorKind::DestinationSameVolume);
  EXPECT_TRUE(fs::is_empty(vol.path() / "Users"));
}

}  // namespace
}  // namespace vl::lostwork
