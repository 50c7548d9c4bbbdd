// The optical driver against media made by genisoimage, xorriso and mkudffs, with the files
// the images were made from and isoinfo's listings as the oracle.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include <fmt/format.h>

#include "domain/kind_lookup.h"
#include "fs/fs_fixture_util.h"
#include "fs/optical/driver.h"
#include "fs/optical/optical.h"
#include "fs/registry.h"
#include "support/memory_source.h"

namespace vl::fs::optical {
namespace {

using vl::test::MemorySource;

// One entry of an isoinfo listing. The type is the first character of the permissions column: '-'
// for a plain file, 'd' for a folder. The path stays as printed, so a version suffix such as ";1"
// is still on it and callers that need the bare name cut it themselves.
struct IsoListed {
  std::string path;  // with a leading slash
  uint64_t size = 0;
  char type = '-';
};

// `isoinfo -l` output: "Directory listing of /DIR/" headers, then one line per entry whose
// name follows "]  " and whose size is the fifth column.
std::vector<IsoListed> parse_isoinfo(const std::filesystem::path& listing) {
  const auto bytes = vl::test::read_file(listing);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::vector<IsoListed> out;
  std::string line, dir;
  while (std::getline(in, line)) {
    if (line.rfind("Directory listing of ", 0) == 0) {
      // 21 is the length of "Directory listing of ". The folder keeps its closing slash, so
      // "/DOCS/" and "A.TXT;1" join to "/DOCS/A.TXT;1" with no separator added.
      dir = line.substr(21);
      continue;
    }
    const size_t at = line.find("]  ");
    // Blank lines and other text without the bracket are passed over, and the folder last seen
    // stays in force.
    if (at == std::string::npos || line.size() < 10) continue;
    std::string name = line.substr(at + 3);
    if (!name.empty() && name.back() == ' ') name.pop_back();
    // These two stand for the folder itself and its parent; kept, they would add entries that
    // match no candidate.
    if (name == "." || name == "..") continue;
    std::istringstream cols(line);
    std::string perms, links, uid, gid, size;
    cols >> perms >> links >> uid >> gid >> size;
    // A size column that is not a number reads as 0, and callers that skip empty files then drop
    // the entry.
    out.push_back({dir + name, std::strtoull(size.c_str(), nullptr, 10), perms[0]});
  }
  return out;
}

class OpticalFixture : public ::testing::Test {
 protected:
  // Both GTEST_SKIP and GTEST_FAIL return from SetUp, and googletest then leaves the test body
  // out, so a running body can rely on dir_ being set.
  void SetUp() override {
    for (const char* tool : {"genisoimage", "xorriso", "isoinfo", "mkudffs"}) {
      if (!vl::test::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto dir = vl::test::fixture_folder("make_optical_images.sh", "optical-sets");
    if (!dir) GTEST_FAIL() << dir.error().message();
    dir_ = *dir;
  }

  // Reads the image from disk on each call, so a test may patch the bytes it gets without touching
  // the fixture or another test's copy.
  std::vector<uint8_t> image(const std::string& name) const { return vl::test::read_file(dir_ / name); }

  // Every regular, non-empty file of the source tree: path (leading slash) -> bytes.
  std::map<std::string, std::vector<uint8_t>> tree_files() const {
    std::map<std::string, std::vector<uint8_t>> out;
    const auto root = dir_ / "tree";
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      // The link test is needed because is_regular_file follows links and would accept a link to a
      // file. Links and empty files yield no candidate, and expect_tree compares counts, so either
      // one left in here would make it fail.
      if (e.is_symlink() || !e.is_regular_file() || e.file_size() == 0) continue;
      std::string key = "/";
      key += std::filesystem::relative(e.path(), root).string();
      out[key] = vl::test::read_file(e.path());
    }
    return out;
  }

  // Set by SetUp before the body of a test runs.
  std::filesystem::path dir_;
  // googletest builds a new fixture object for each test, but the scans within one test share this
  // driver, so a scan must not depend on what an earlier one left behind.
  OpticalDriver driver_;
};

// Each tree file appears once, live, High, with its bytes.
void expect_tree(const vl::test::ScanRun& run, const MemorySource& src,
                 const std::map<std::string, std::vector<uint8_t>>& files, std::string_view engine,
                 std::string_view reason) {
  // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore assert
  // run.summary again before they read it.
  ASSERT_TRUE(run.summary) << run.summary.error().message;
  std::set<std::string> paths;
  for (const auto& c : run.candidates) {
    EXPECT_TRUE(paths.insert(*c.original_path).second) << "listed twice: " << *c.original_path;
  }
  // With the paths unique, equal counts plus a match for each tree file mean the two sets are the
  // same: an extra candidate fails here, a missing one in the loop below.
  EXPECT_EQ(run.candidates.size(), files.size());
  for (const auto& [path, bytes] : files) {
    const RecoveryCandidate* c = run.by_path(path);
    ASSERT_NE(c, nullptr) << path;
    EXPECT_FALSE(c->is_deleted) << path;
    EXPECT_EQ(c->engine_id, engine) << path;
    EXPECT_EQ(c->size_estimate, bytes.size()) << path;
    EXPECT_EQ(c->confidence, Confidence::High) << path;
    // The first reason names the kind of record the file was found through; others may follow it.
    EXPECT_EQ(c->confidence_reasons.front(), reason) << path;
    EXPECT_TRUE(c->modified.has_value()) << path;
    // The bytes are read back from the image through the candidate's extents, so a wrong offset or
    // length shows up even when name and size are right.
    EXPECT_EQ(vl::test::extent_bytes(src, *c), bytes) << path;
  }
}

TEST_F(OpticalFixture, RockRidgeNamesWinAndEveryFileIsFoundWithItsBytes) {
  for (const char* name : {"rr_joliet.iso", "xorriso.iso"}) {
    SCOPED_TRACE(name);
    MemorySource src(image(name));
    auto run = vl::test::run_scan(driver_, src, ScanOptions{});
    // The relocated deep folder comes back under its real parent; the symbolic link and
    // the empty file give nothing.
    expect_tree(run, src, tree_files(), kIsoEngine, "iso9660_rockridge_directory_record");
    ASSERT_TRUE(run.summary);
    EXPECT_EQ(run.summary->engine_id, kIsoEngine);
    EXPECT_EQ(run.summary->read_errors, 0u);
    EXPECT_FALSE(run.has_warning("iso_multisession"));
    EXPECT_EQ(run.by_path("/link-to-readme"), nullptr);
    // This is the path the file would have if the relocation folder were taken at face value.
    EXPECT_EQ(run.by_path("/rr_moved/h/leaf.txt"), nullptr);
    EXPECT_EQ(run.summary->candidates_found, run.candidates.size());
    const auto* readme = run.by_path("/README.txt");
    ASSERT_NE(readme, nullptr);
    EXPECT_EQ(readme->detected_type, kind_from_extension("README.txt"));
    EXPECT_EQ(readme->sources.front().engine_id, kIsoEngine);
  }
}

TEST_F(OpticalFixture, ProbeReportsLabelsKindAndSize) {
  struct Case {
    const char* image;
    FilesystemKind kind;
    const char* label;
  };
  // The bridge disc carries both ISO 9660 and UDF structures, and the probe has to settle on UDF
  // for it.
  for (const Case& k : {Case{"rr_joliet.iso", FilesystemKind::Iso9660, "VLTEST"},
                        Case{"plain.iso", FilesystemKind::Iso9660, "VLPLAIN"},
                        Case{"multi.iso", FilesystemKind::Iso9660, "SESSION2"},
                        Case{"bridge.iso", FilesystemKind::Udf, "VLBRIDGE"},
                        Case{"udf_hd.img", FilesystemKind::Udf, "VLUDF"},
                        Case{"udf_cdr.img", FilesystemKind::Udf, "VLUDF"},
                        Case{"udf_cdrw.img", FilesystemKind::Udf, "VLUDF"}}) {
    SCOPED_TRACE(k.image);
    MemorySource src(image(k.image));
    auto p = driver_.probe(src, 0);
    ASSERT_TRUE(p.is_found());
    EXPECT_EQ(p.volume().kind, k.kind);
    EXPECT_EQ(p.volume().volume_label, std::optional<std::string>(k.label));
    EXPECT_EQ(p.volume().cluster_size, 2048u);
    EXPECT_GT(p.volume().total_bytes, 0u);
    // A volume is recognised only at its true start: one sector further on, or at the very end
    // where no bytes are left, the probe answers "not found".
    EXPECT_FALSE(driver_.probe(src, 2048).is_found());
    EXPECT_FALSE(driver_.probe(src, src.len()).is_found());
  }
  // The newest session's size, as its descriptor states it (its own length).
  MemorySource multi(image("multi.iso"));
  // The file holds the second session's first sector as decimal text. If it said 1000, an image of
  // 3,000,000 bytes would leave 3,000,000 - 1000 * 2048 = 952,000 bytes for that session.
  const auto start = vl::test::read_file(dir_ / "multi.start");
  const uint64_t second = std::strtoull(std::string(start.begin(), start.end()).c_str(), nullptr, 10);
  // volume() can be read without a check because the loop above has already asserted that this
  // image is found.
  EXPECT_EQ(driver_.probe(multi, 0).volume().total_bytes, multi.len() - second * 2048);
}

TEST_F(OpticalFixture, JolietAndPlainNamesFollowTheirListings) {
  MemorySource plain(image("plain.iso"));
  auto run = vl::test::run_scan(driver_, plain, ScanOptions{});
  ASSERT_TRUE(run.summary);
  size_t files = 0;
  for (const auto& e : parse_isoinfo(dir_ / "plain.lst")) {
    // Folders and empty files give no candidate, so they are left out of the count compared at the
    // end.
    if (e.type != '-' || e.size == 0) continue;
    ++files;
    // "/NOTES.;1" becomes "/NOTES." here and "/NOTES" on the next line, since a plain ISO name
    // without an extension still carries its dot. A path without ';' passes whole, as find then
    // returns npos.
    std::string path = e.path.substr(0, e.path.find(';'));
    if (!path.empty() && path.back() == '.') path.pop_back();
    const RecoveryCandidate* c = run.by_path(path);
    ASSERT_NE(c, nullptr) << path;
    EXPECT_EQ(c->size_estimate, e.size);
    EXPECT_EQ(c->confidence_reasons.front(), "iso9660_primary_directory_record");
    // isoinfo is asked for the path exactly as it listed it, version included, not for the
    // shortened form the driver reports.
    auto want = vl::test::run_capture("isoinfo -i " + vl::test::quoted((dir_ / "plain.iso").string()) + " -x " +
                                      vl::test::quoted(e.path));
    ASSERT_TRUE(want);
    EXPECT_EQ(vl::test::extent_bytes(plain, *c), std::vector<uint8_t>(want->begin(), want->end())) << path;
  }
  EXPECT_EQ(run.candidates.size(), files);
  EXPECT_NE(run.by_path("/README.TXT"), nullptr);

  // Blanking the Rock Ridge indicator leaves the Joliet tree to name the files.
  auto bytes = image("rr_joliet.iso");
  MemorySource probe_src(bytes);
  ScanOptions options;
  NullProgressSink progress;
  CancelFlag cancel;
  OpticalScanContext ctx(probe_src, options, cancel, progress, 0);
  // The driver's own session finder is called directly, only to learn where the primary root
  // folder lies in the image.
  auto sessions = find_iso_sessions(ctx);
  ASSERT_TRUE(sessions);
  // The extent is a sector number; widening it first keeps the product in 64 bits.
  const uint64_t root = uint64_t{sessions->front().root_extent} * 2048;
  // Only the success of the parse matters: it confirms that a directory record really starts at
  // this offset before a byte near it is changed.
  auto first = parse_iso_dir_record(std::span<const uint8_t>(bytes).subspan(root));
  ASSERT_TRUE(first);
  const size_t su = root + 34;  // the root's own record has a one-byte identifier
  // A directory record has 33 fixed bytes, then the identifier; 33 + 1 is even, so no padding
  // follows and the system use area starts at 34. The assertion stops the test if the indicator is
  // not there, rather than patching some other byte.
  ASSERT_EQ(bytes[su], 'S');
  bytes[su] = 'X';
  MemorySource joliet_src(bytes);
  auto jrun = vl::test::run_scan(driver_, joliet_src, ScanOptions{});
  ASSERT_TRUE(jrun.summary);
  size_t jfiles = 0;
  for (const auto& e : parse_isoinfo(dir_ / "rr_joliet_joliet.lst")) {
    if (e.type != '-' || e.size == 0) continue;
    ++jfiles;
    // Only the version is cut here; unlike the plain names above, a closing dot would be kept.
    const std::string path = e.path.substr(0, e.path.find(';'));
    const RecoveryCandidate* c = jrun.by_path(path);
    ASSERT_NE(c, nullptr) << path;
    EXPECT_EQ(c->confidence_reasons.front(), "iso9660_joliet_directory_record");
    EXPECT_EQ(c->size_estimate, e.size);
  }
  EXPECT_NE(jrun.by_path("/Photos/café.txt"), nullptr);
  // The symbolic link is a plain file of zero bytes without Rock Ridge: nothing to recover.
  EXPECT_EQ(jrun.candidates.size(), jfiles);
}

TEST_F(OpticalFixture, MultiSessionListsTheNewestViewAndOlderDataAsDeleted) {
  MemorySource src(image("multi.iso"));
  auto run = vl::test::run_scan(driver_, src, ScanOptions{});
  ASSERT_TRUE(run.summary);
  EXPECT_TRUE(run.has_warning("iso_multisession"));
  const auto listed = parse_isoinfo(dir_ / "multi.lst");
  size_t live = 0;
  // Empty files are not skipped in this loop, so each plain file in the listing needs a live
  // candidate.
  for (const auto& e : listed) {
    if (e.type != '-') continue;
    ++live;
    const RecoveryCandidate* c = nullptr;
    // "/change.txt" occurs twice, once live and once deleted, so a lookup by path alone could
    // return the wrong one. The listed path is compared as it stands, with no version cut off.
    for (const auto& x : run.candidates) {
      if (x.original_path == e.path && !x.is_deleted) c = &x;
    }
    ASSERT_NE(c, nullptr) << e.path;
    EXPECT_EQ(c->size_estimate, e.size) << e.path;
    // A single reason means that nothing marks the file as coming from an earlier session.
    EXPECT_EQ(c->confidence_reasons.size(), 1u) << e.path;
  }
  EXPECT_EQ(live, 4u);
  // The first version of change.txt is only in session 1.
  std::vector<const RecoveryCandidate*> old;
  for (const auto& c : run.candidates) {
    if (c.is_deleted) old.push_back(&c);
  }
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0]->original_path, "/change.txt");
  EXPECT_EQ(old[0]->confidence_reasons.back(), "earlier_session_file");
  std::string first;
  for (int i = 1; i <= 30; ++i) {
    // Each line is 61 bytes, so the 30 lines make 1830, less than one sector. The comparison below
    // therefore also fails if the extent runs on to the sector's end.
    first += fmt::format("old line {:06}: the quick brown fox jumps over the lazy dog\n", i);
  }
  EXPECT_EQ(vl::test::extent_bytes(src, *old[0]), std::vector<uint8_t>(first.begin(), first.end()));
  EXPECT_EQ(run.candidates.size(), live + 1);
}

TEST_F(OpticalFixture, BridgeDiscListsEachFileOnceFromUdf) {
  MemorySource src(image("bridge.iso"));
  auto run = vl::test::run_scan(driver_, src, ScanOptions{});
  // genisoimage cuts UDF names to the 64 characters of a Joliet name.
  std::map<std::string, std::vector<uint8_t>> files;
  // 65 is the leading slash plus 64, counted in bytes over the whole path: a name of 80 plain
  // letters in the root keeps its first 64. Two names equal after the cut would merge in this map
  // and upset the count in expect_tree.
  for (auto& [path, bytes] : tree_files()) files[path.size() > 65 ? path.substr(0, 65) : path] = bytes;
  // A file reported from both filesystems would have one path twice, which expect_tree rejects.
  expect_tree(run, src, files, kUdfEngine, "udf_file_entry");
  ASSERT_TRUE(run.summary);
  EXPECT_EQ(run.summary->engine_id, kUdfEngine);
  EXPECT_TRUE(run.has_warning("udf_bridge_iso9660_also_read"));
  const auto* c = run.by_path("/Photos/café.txt");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->candidate_id.rfind("udf:0:0:", 0), 0u);
}

TEST_F(OpticalFixture, EmptyUdfVolumesOfEveryMapKindScanCleanly) {
  for (const char* name : {"udf_hd.img", "udf_cdr.img", "udf_cdrw.img"}) {
    SCOPED_TRACE(name);
    MemorySource src(image(name));
    auto run = vl::test::run_scan(driver_, src, ScanOptions{});
    ASSERT_TRUE(run.summary) << run.summary.error().message;
    EXPECT_EQ(run.summary->engine_id, kUdfEngine);
    // An empty result alone could also come from a failed read of the file set or root folder, so
    // the warnings for those cases are ruled out next.
    EXPECT_TRUE(run.candidates.empty());
    for (const char* w : {"udf_fsd_unreadable", "udf_fsd_invalid", "udf_root_unreadable",
                          "udf_bridge_iso9660_also_read"}) {
      EXPECT_FALSE(run.has_warning(w)) << w;
    }
    EXPECT_EQ(run.summary->read_errors, 0u);
    // The sequentially written volume is read through its virtual allocation table.
    EXPECT_EQ(run.has_warning("udf_vat_used"), std::string(name) == "udf_cdr.img");
    EXPECT_FALSE(run.has_warning("udf_vat_not_found"));
  }
}

TEST_F(OpticalFixture, UnreadableAndMissingSectorsLowerConfidence) {
  const auto bytes = image("rr_joliet.iso");
  MemorySource clean(bytes);
  auto first = vl::test::run_scan(driver_, clean, ScanOptions{});
  ASSERT_TRUE(first.summary);
  const auto* summary = first.by_path("/Documents/Reports/summary.txt");
  ASSERT_NE(summary, nullptr);
  const uint64_t at = summary->source_extents.front().source_offset;

  // Its second sector fails: only the deep mode's sector check finds that out.
  vl::test::FaultySource faulty(bytes);
  // The range covers the second 2048 bytes of the file: with the file at 102400, the bytes from
  // 104448 up to 106496 fail.
  faulty.add_bad_range(at + 2048, at + 4096);
  auto quick = vl::test::run_scan(driver_, faulty, ScanOptions{});
  ASSERT_TRUE(quick.summary);
  // The default scan still rates the file High, as it does not notice the bad sector in the file's
  // data.
  EXPECT_EQ(quick.by_path("/Documents/Reports/summary.txt")->confidence, Confidence::High);
  ScanOptions deep;
  deep.mode = ScanMode::DeepSignature;
  auto checked = vl::test::run_scan(driver_, faulty, deep);
  ASSERT_TRUE(checked.summary);
  const auto* c = checked.by_path("/Documents/Reports/summary.txt");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(vl::test::contains(c->warnings, "unreadable_sectors_on_disc"));
  EXPECT_EQ(c->confidence, Confidence::Low);
  EXPECT_TRUE(checked.has_warning("files_with_unreadable_sectors"));
  // One bad sector counts as one error, and the next check shows that it lowers only the file it
  // belongs to.
  EXPECT_EQ(checked.summary->read_errors, 1u);
  EXPECT_EQ(checked.by_path("/README.txt")->confidence, Confidence::High);

  // A truncated image: the file's extent reaches past the end.
  MemorySource cut(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(at + 4096)));
  // The copy ends two sectors into the file. Its directory entry is still within the kept part, so
  // the file is listed, but with a warning and Low confidence instead of being dropped.
  auto short_run = vl::test::run_scan(driver_, cut, ScanOptions{});
  ASSERT_TRUE(short_run.summary);
  const auto* t = short_run.by_path("/Documents/Reports/summary.txt");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(vl::test::contains(t->warnings, "extent_beyond_end_of_media"));
  EXPECT_EQ(t->confidence, Confidence::Low);
}

TEST_F(OpticalFixture, RegistryListsOpticalLast) {
  auto drivers = builtin_drivers();
  ASSERT_FALSE(drivers.empty());
  // The order is checked, not just the presence: a driver added after the optical one, or between
  // it and hfsplus, fails this test.
  EXPECT_EQ(drivers.back()->name(), "optical");
  EXPECT_EQ(drivers[drivers.size() - 2]->name(), "hfsplus");
}

}  // namespace
}  // namespace vl::fs::optical
