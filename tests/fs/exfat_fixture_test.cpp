// The exFAT driver against volumes made by mkfs.exfat and filled by the fixture writer,
// with The Sleuth Kit's fls and icat as the oracle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "fs/exfat/driver.h"
#include "fs/fs_fixture_util.h"
#include "storage/cached.h"
#include "support/memory_source.h"

namespace vl::fs::exfat {
namespace {

using vl::test::MemorySource;

// Each test gets a fresh instance, with the driver and the folder of generated images. A missing
// tool skips the test, but a failing image script fails it; in both cases the test body does not
// run, so tests may use dir_ without checking it.
class ExfatFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.exfat", "python3", "fls", "icat", "convert"}) {
      if (!vl::test::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto dir = vl::test::fixture_folder("make_exfat_images.sh", "exfat");
    if (!dir) GTEST_FAIL() << dir.error().message();
    dir_ = *dir;
  }
  std::filesystem::path dir_;
  ExfatDriver driver_;
};

// fls supplies the list of files and icat their bytes, so the driver is compared with an
// independent reader. Live files are included because the listing holds both live and deleted
// ones.
TEST_F(ExfatFixture, EveryFileThatFlsListsIsFoundWithItsBytes) {
  const auto image = dir_ / "exfat.img";
  MemorySource src(vl::test::read_file(image));
  const ProbeOutcome probe = driver_.probe(src, 0);
  ASSERT_TRUE(probe.is_found());
  EXPECT_EQ(probe.volume().kind, FilesystemKind::ExFat);
  EXPECT_EQ(probe.volume().volume_label, std::optional<std::string>("EXVOL"));
  EXPECT_EQ(probe.volume().cluster_size, 4096u);
  EXPECT_EQ(probe.volume().total_bytes, src.len());

  ScanOptions opt;
  opt.include_live = true;
  const auto run = vl::test::run_scan(driver_, src, opt);
  ASSERT_TRUE(run.summary) << run.summary.error().message;
  EXPECT_EQ(run.summary->engine_id, "native.exfat");
  EXPECT_EQ(run.summary->read_errors, 0u);
  // The streamed message is evaluated only when the expectation fails, so front() is not reached
  // on an empty list.
  EXPECT_TRUE(run.summary->warnings.empty()) << run.summary->warnings.front();
  size_t compared = 0;
  for (const auto& f : vl::test::fls_list(image)) {
    // Directories and empty files have no contents to compare with icat.
    if (f.directory || f.size == 0) continue;
    SCOPED_TRACE(f.path);
    // fls gives paths without a leading slash, while candidates carry one.
    const RecoveryCandidate* c = run.by_path("/" + f.path);
    ASSERT_NE(c, nullptr) << "not found";
    EXPECT_EQ(c->is_deleted, f.deleted);
    EXPECT_EQ(c->size_estimate, f.size);
    EXPECT_TRUE(vl::test::contains(c->confidence_reasons, "set_checksum_ok"));
    const auto ours = vl::test::extent_bytes(src, *c);
    const auto theirs = vl::test::icat_bytes(image, f.inode);
    ASSERT_TRUE(ours && theirs);
    EXPECT_TRUE(*ours == *theirs) << "bytes differ from icat";
    // High is required here of live files only; a deleted file's confidence depends on the
    // evidence left for it.
    if (!f.deleted) {
      EXPECT_EQ(c->confidence, Confidence::High);
    }
    ++compared;
  }
  // Pins the number of files compared; without it an empty fls listing would let the loop pass
  // with nothing checked.
  EXPECT_EQ(compared, 9u);
  const auto* frag = run.by_path("/fragmented live file.txt");
  ASSERT_NE(frag, nullptr);
  EXPECT_TRUE(vl::test::contains(frag->confidence_reasons, "fat_chain_followed"));
  // More than one extent shows that the file really is in pieces, so matching bytes above mean the
  // chain was followed in the right order.
  EXPECT_GT(frag->source_extents.size(), 1u);
  const auto* deleted = run.by_path("/Documents/deleted long name document.txt");
  ASSERT_NE(deleted, nullptr);
  EXPECT_TRUE(vl::test::contains(deleted->confidence_reasons, "clusters_free_in_bitmap"));
  EXPECT_EQ(deleted->confidence, Confidence::High) << "NoFatChain runs are firm";
  const auto* buried = run.by_path("/Old/Inner/buried file.txt");
  ASSERT_NE(buried, nullptr);
  EXPECT_TRUE(buried->is_deleted);
}

TEST_F(ExfatFixture, ScanBehindTheBlockCacheReadsOnlyWhatItUses) {
  MemorySource src(vl::test::read_file(dir_ / "exfat.img"));
  std::atomic<uint64_t> bytes{0};
  // The counter sits beneath the cache, so it counts what the cache fetches from the source, not
  // what the driver asks the cache for.
  storage::CachedSource cached(std::make_unique<vl::test::ByteCounter>(src, bytes), 256 * 1024);
  ScanOptions opt;
  opt.include_live = true;
  // This scan reads src directly, bypassing the counter, so it adds nothing to bytes and serves
  // only as the reference result.
  const auto direct = vl::test::run_scan(driver_, src, opt);
  const auto run = vl::test::run_scan(driver_, cached, opt);
  ASSERT_TRUE(direct.summary && run.summary);
  EXPECT_EQ(run.summary->bytes_scanned, direct.summary->bytes_scanned);
  ASSERT_EQ(run.candidates.size(), direct.candidates.size());
  for (size_t i = 0; i < run.candidates.size(); ++i) {
    EXPECT_EQ(run.candidates[i].original_path, direct.candidates[i].original_path);
    EXPECT_EQ(run.candidates[i].source_extents, direct.candidates[i].source_extents);
  }
  // The boot region and the probe take two cache blocks; the walk adds only the directory
  // clusters, FAT pages and file heads it uses, not a third block around them.
  EXPECT_LT(bytes.load(), 2 * 256 * 1024 + 2 * run.summary->bytes_scanned);
  // A fixed ceiling of 786,432 bytes, three cache blocks, which holds even if bytes_scanned grows
  // and loosens the bound above.
  EXPECT_LT(bytes.load(), 3 * 256 * 1024);
}

TEST_F(ExfatFixture, DeletedJpegAroundAnAllocatedClusterFollowsItsSurvivingChain) {
  MemorySource src(vl::test::read_file(dir_ / "frag.img"));
  const auto run = vl::test::run_scan(driver_, src, ScanOptions{});
  ASSERT_TRUE(run.summary);
  const auto* photo = run.by_path("/photo.jpg");
  ASSERT_NE(photo, nullptr);
  // The writer's FAT chain survives the delete, so the chain is intact and firm.
  EXPECT_EQ(photo->original_name, "photo.jpg");
  // Equality with the whole reference JPEG checks the order and the limits of the extents
  // together: a foreign cluster taken in, or one left out, would change the bytes.
  const auto ours = vl::test::extent_bytes(src, *photo);
  ASSERT_TRUE(ours);
  EXPECT_TRUE(*ours == vl::test::read_file(dir_ / "frag-photo.jpg"));
  EXPECT_NE(photo->confidence, Confidence::High);
}

TEST_F(ExfatFixture, DeletedJpegWithoutChainTakesTheValidatedSkipPlan) {
  MemorySource src(vl::test::read_file(dir_ / "frag.img"));
  const auto run = vl::test::run_scan(driver_, src, ScanOptions{});
  ASSERT_TRUE(run.summary);
  const auto* photo = run.by_path("/more/photo2.jpg");
  ASSERT_NE(photo, nullptr);
  // The warning and the reasons trace the decision: a contiguous run conflicts, a plan that skips
  // allocated clusters replaces it, and validation backs that plan. Even so the result stays at
  // Medium.
  EXPECT_TRUE(vl::test::contains(photo->warnings, "exfat.contiguous_conflict"));
  EXPECT_TRUE(vl::test::contains(photo->confidence_reasons, "exfat.fragmented_skip_allocated"));
  EXPECT_TRUE(vl::test::contains(photo->confidence_reasons, "exfat.skip_plan_validated"));
  EXPECT_FALSE(vl::test::contains(photo->confidence_reasons, "contiguous_assumed"));
  EXPECT_EQ(photo->confidence, Confidence::Medium);
  const auto ours = vl::test::extent_bytes(src, *photo);
  ASSERT_TRUE(ours);
  EXPECT_TRUE(*ours == vl::test::read_file(dir_ / "frag-photo.jpg"));

  // With the JPEG's last cluster overwritten no plan can be confirmed: never High, and
  // not validated.
  auto bytes = vl::test::read_file(dir_ / "frag.img");
  // This refers into the candidates of the first scan, which still hold the layout found before
  // the damage. The image starts at source offset 0, so source_offset indexes the file's bytes
  // directly.
  const Extent& last = photo->source_extents.back();
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(last.source_offset), last.length, uint8_t{0x41});
  MemorySource damaged(std::move(bytes));
  // The directory entry is untouched, so the file must still be found by its path; only the trust
  // in its contents drops.
  const auto again = vl::test::run_scan(driver_, damaged, ScanOptions{});
  ASSERT_TRUE(again.summary);
  const auto* broken = again.by_path("/more/photo2.jpg");
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->confidence, Confidence::Low);
  EXPECT_FALSE(vl::test::contains(broken->confidence_reasons, "exfat.skip_plan_validated"));
}

// A folder removed with rm -r through exfat-fuse, its directory shrunk back to its first
// cluster by the removal, the entry of its subfolder left in a cluster it no longer owns: the
// default scan finds that subfolder's files with their names and bytes, and does not call a
// volume that was never formatted again quick-formatted.
TEST(ExfatTree, SubfolderOfARemovedFolderIsFound) {
  for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "mountpoint"}) {
    if (!vl::test::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "mounting through a loop device and FUSE needs root and /dev/fuse";
  }
  const auto dir = vl::test::fixture_folder("make_exfat_tree_image.sh", "exfat_tree");
  // Unlike the fixture, a failing script skips the test here, since mounting may be impossible on
  // this machine even with the tools installed.
  if (!dir) GTEST_SKIP() << "the volume could not be mounted here: " << dir.error().message();
  MemorySource src(vl::test::read_file(*dir / "tree.img"));
  ExfatDriver driver;
  const auto run = vl::test::run_scan(driver, src, ScanOptions{});
  ASSERT_TRUE(run.summary);
  EXPECT_FALSE(run.has_warning("quick_format_lost_directories_found"));
  std::set<std::string> found;
  for (const auto& c : run.candidates) {
    const std::string p = c.original_path.value_or("");
    // Without a slash rfind returns npos, and adding 1 wraps to 0, so the whole string becomes the
    // name; a missing path gives an empty name, which the filter below drops.
    const std::string name = p.substr(p.rfind('/') + 1);
    const bool old = name.starts_with("old document number ");
    if (!old && !name.starts_with("report number ")) continue;
    SCOPED_TRACE(p);
    // Only the report files must come back under their old folder name; for the old documents just
    // the file name and bytes are checked.
    if (!old) {
      EXPECT_TRUE(p.ends_with("/backup 2019/" + name));
    }
    EXPECT_FALSE(vl::test::contains(c.confidence_reasons, "quick_format_lost_directory"));
    const auto ours = vl::test::extent_bytes(src, c);
    ASSERT_TRUE(ours);
    EXPECT_TRUE(*ours == vl::test::read_file(*dir / "tree" / (old ? "old" : "backup") / name));
    // A set counts a name once however many candidates carry it, though each of those candidates
    // has had its bytes compared.
    found.insert(name);
  }
  EXPECT_EQ(found.size(), 56u);
}

TEST_F(ExfatFixture, QuickFormatAndWipedBootRegionFindTheOldTree) {
  auto bytes = vl::test::read_file(dir_ / "quick.img");
  for (bool wipe : {false, true}) {
    SCOPED_TRACE(wipe ? "boot regions wiped" : "quick format");
    auto copy = bytes;
    // Clears 12,288 bytes: the main and the backup boot region, 12 sectors of 512 bytes each, so
    // neither copy can supply the volume's geometry.
    if (wipe) std::fill_n(copy.begin(), 24 * 512, uint8_t{0});
    MemorySource src(std::move(copy));
    const auto run = vl::test::run_scan(driver_, src, ScanOptions{});
    ASSERT_TRUE(run.summary) << run.summary.error().message;
    // The reconstruction warning must appear in the wiped pass and stay away in the other, where
    // the new boot sector is readable.
    EXPECT_EQ(run.has_warning("boot_sector_reconstructed"), wipe);
    EXPECT_TRUE(run.has_warning("quick_format_lost_directories_found"));
    bool summary = false;
    for (const auto& c : run.candidates) {
      const std::string p = c.original_path.value_or("");
      // Only the end of the path is matched, leaving open what stands above the folder Reports.
      if (!p.ends_with("/Reports/summary of the year.txt")) continue;
      summary = true;
      EXPECT_TRUE(vl::test::contains(c.confidence_reasons, "quick_format_lost_directory"));
      // A file from a lost directory may not be rated High, whatever its contents look like.
      EXPECT_LE(c.confidence, Confidence::Medium);
      const auto ours = vl::test::extent_bytes(src, c);
      ASSERT_TRUE(ours);
      EXPECT_EQ(std::string(ours->begin(), ours->begin() + 9), "beta line");
    }
    // Fails when no candidate matched, a case in which the checks inside the loop would never have
    // run.
    EXPECT_TRUE(summary);
  }
}

TEST_F(ExfatFixture, TruncatedImageIsNotAnUnstableDevice) {
  auto bytes = vl::test::read_file(dir_ / "quick.img");
  // The boot region at the front survives and still describes the full volume, while half of its
  // bytes are gone.
  bytes.resize(bytes.size() / 2);
  MemorySource src(std::move(bytes));
  ScanOptions opt;
  opt.mode = ScanMode::DeepSignature;
  const auto run = vl::test::run_scan(driver_, src, opt);
  ASSERT_TRUE(run.summary) << run.summary.error().message;
  // Data missing past the end of the image is reported as truncation, and must not count as read
  // errors or mark the device as failing.
  EXPECT_FALSE(run.summary->unstable_device);
  EXPECT_EQ(run.summary->read_errors, 0u);
  EXPECT_TRUE(run.has_warning("volume_truncated"));
  EXPECT_TRUE(run.has_warning("quick_format_lost_directories_found")) << "the part that is there is still scanned";
}

}  // namespace
}  // namespace vl::fs::exfat
