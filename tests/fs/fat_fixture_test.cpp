// The FAT driver against volumes made by mkfs.fat and mtools, with The Sleuth Kit's fls
// and icat as the oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fs/fat/bpb.h"
#include "fs/fat/driver.h"
#include "fs/fs_fixture_util.h"
#include "support/memory_source.h"

namespace vl::fs::fat {
namespace {

using vl::test::MemorySource;

class FatFixture : public vl::test::DriverImageFixture<FatDriver> {
 protected:
  void SetUp() override {
    use_images({"mkfs.fat", "mcopy", "mdeltree", "fls", "icat", "convert"}, "make_fat_images.sh", "fat");
  }
};

// The last path component of an fls name of a deleted file may begin with "_" where the
// deletion overwrote the first byte; ours restores it from the long-name checksum.
bool same_path(const std::string& ours, const std::string& fls, bool deleted) {
  if (ours == fls) return true;
  if (!deleted || ours.size() != fls.size()) return false;
  const size_t slash = fls.rfind('/');
  const size_t first = slash == std::string::npos ? 0 : slash + 1;
  return fls[first] == '_' && ours.compare(0, first, fls, 0, first) == 0 &&
         ours.compare(first + 1, std::string::npos, fls, first + 1, std::string::npos) == 0;
}

TEST_F(FatFixture, EveryFileThatFlsListsIsFoundWithItsBytes) {
  struct Case {
    const char* image;
    FilesystemKind kind;
    const char* label;
    const char* serial;
  };
  for (const Case& k : {Case{"fat12.img", FilesystemKind::Fat12, "FAT12VOL", "12AB-34CD"},
                        Case{"fat16.img", FilesystemKind::Fat16, "FAT16VOL", "0000-1234"},
                        Case{"fat32.img", FilesystemKind::Fat32, "FAT32VOL", "DEAD-BEEF"}}) {
    SCOPED_TRACE(k.image);
    const auto image = dir_ / k.image;
    MemorySource src(vl::test::read_file(image));
    const ProbeOutcome probe = driver_.probe(src, 0);
    ASSERT_TRUE(probe.is_found());
    EXPECT_EQ(probe.volume().kind, k.kind);
    EXPECT_EQ(probe.volume().volume_label, std::optional<std::string>(k.label));
    EXPECT_EQ(probe.volume().serial, std::optional<std::string>(k.serial));
    EXPECT_EQ(probe.volume().total_bytes, src.len());

    ScanOptions opt;
    opt.include_live = true;
    const auto run = vl::test::run_scan(driver_, src, opt);
    ASSERT_TRUE(run.summary) << run.summary.error().message;
    EXPECT_EQ(run.summary->engine_id, "native.fat");
    EXPECT_EQ(run.summary->candidates_found, run.candidates.size());
    EXPECT_EQ(run.summary->read_errors, 0u);

    size_t compared = 0;
    for (const auto& f : vl::test::fls_list(image)) {
      if (f.directory || f.size == 0) continue;
      SCOPED_TRACE(f.path);
      const RecoveryCandidate* c = nullptr;
      for (const auto& cand : run.candidates) {
        if (cand.original_path && same_path(*cand.original_path, "/" + f.path, f.deleted)) c = &cand;
      }
      ASSERT_NE(c, nullptr) << "not found";
      EXPECT_EQ(c->is_deleted, f.deleted);
      EXPECT_EQ(c->size_estimate, f.size);
      EXPECT_EQ(c->candidate_id.rfind("fat:0:", 0), 0u);
      ASSERT_EQ(c->sources.size(), 1u);
      EXPECT_EQ(c->sources[0].native_ref, c->candidate_id);
      // Every file here was written contiguously, so the deleted ones read back whole too.
      const auto ours = vl::test::extent_bytes(src, *c);
      const auto theirs = vl::test::icat_bytes(image, f.inode);
      ASSERT_TRUE(ours && theirs);
      EXPECT_TRUE(*ours == *theirs) << "bytes differ from icat";
      EXPECT_EQ(c->confidence, f.deleted ? Confidence::Medium : Confidence::High);
      ++compared;
    }
    EXPECT_GE(compared, 9u);

    // Deleted long names come back whole, where fls shows "_" for the lost first byte.
    const auto* doc = run.by_path("/Documents/deleted long name document.txt");
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(vl::test::contains(doc->confidence_reasons, "lfn_checksum_matched"));
    EXPECT_NE(run.by_path("/Old/Inner/buried file.txt"), nullptr);
    const auto* old = run.by_path("/Old/_ldfile.txt");
    ASSERT_NE(old, nullptr) << "a deleted short name keeps its placeholder";
    EXPECT_TRUE(vl::test::contains(old->confidence_reasons, "contiguous_assumed"));
    const auto* korean = run.by_path("/한글폴더/문서.txt");
    ASSERT_NE(korean, nullptr);
    EXPECT_TRUE(vl::test::contains(korean->confidence_reasons, "lfn_valid"));
    EXPECT_EQ(run.by_path("/empty.txt"), nullptr) << "empty files are not offered";
  }
}

TEST_F(FatFixture, LiveFilesOnlyWithIncludeLive) {
  MemorySource src(vl::test::read_file(dir_ / "fat16.img"));
  const auto run = vl::test::run_scan(driver_, src, ScanOptions{});
  ASSERT_TRUE(run.summary);
  ASSERT_FALSE(run.candidates.empty());
  for (const auto& c : run.candidates) EXPECT_TRUE(c.is_deleted) << *c.original_path;
}

TEST_F(FatFixture, DeletedJpegAroundAnAllocatedClusterTakesTheValidatedSkipPlan) {
  const auto image = dir_ / "frag16.img";
  MemorySource src(vl::test::read_file(image));
  const auto run = vl::test::run_scan(driver_, src, ScanOptions{});
  ASSERT_TRUE(run.summary);
  const RecoveryCandidate* photo = nullptr;
  for (const auto& c : run.candidates) {
    if (c.original_name == "_hoto.jpg") photo = &c;
  }
  ASSERT_NE(photo, nullptr);
  EXPECT_TRUE(vl::test::contains(photo->warnings, "fat.contiguous_conflict"));
  EXPECT_TRUE(vl::test::contains(photo->confidence_reasons, "fat.fragmented_skip_allocated"));
  EXPECT_TRUE(vl::test::contains(photo->confidence_reasons, "fat.skip_plan_validated"));
  EXPECT_EQ(photo->confidence, Confidence::Medium);
  EXPECT_GE(photo->source_extents.size(), 2u);
  const auto ours = vl::test::extent_bytes(src, *photo);
  ASSERT_TRUE(ours);
  EXPECT_TRUE(*ours == vl::test::read_file(dir_ / "frag-photo.jpg")) << "the skip plan gives the original bytes";
}

TEST_F(FatFixture, UnconfirmedPlanIsNeverHigh) {
  // The same volume with the JPEG's last cluster overwritten: no plan can be validated.
  auto bytes = vl::test::read_file(dir_ / "frag16.img");
  MemorySource probe_src(bytes);
  const auto first = vl::test::run_scan(driver_, probe_src, ScanOptions{});
  ASSERT_TRUE(first.summary);
  for (const auto& c : first.candidates) {
    if (c.original_name != "_hoto.jpg") continue;
    const Extent& last = c.source_extents.back();
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(last.source_offset), last.length, uint8_t{0x41});
  }
  MemorySource src(std::move(bytes));
  const auto run = vl::test::run_scan(driver_, src, ScanOptions{});
  ASSERT_TRUE(run.summary);
  bool seen = false;
  for (const auto& c : run.candidates) {
    if (c.original_name != "_hoto.jpg") continue;
    seen = true;
    EXPECT_EQ(c.confidence, Confidence::Low);
    EXPECT_FALSE(vl::test::contains(c.confidence_reasons, "fat.skip_plan_validated"));
  }
  EXPECT_TRUE(seen);
}

TEST_F(FatFixture, QuickFormatAndWipedBootSectorFindTheOldTree) {
  for (const char* name : {"quick16.img", "quick32.img"}) {
    SCOPED_TRACE(name);
    auto bytes = vl::test::read_file(dir_ / name);
    for (bool wipe : {false, true}) {
      SCOPED_TRACE(wipe ? "boot sectors wiped" : "quick format");
      auto copy = bytes;
      // The boot sector, and on FAT32 also its backup (all 32 reserved sectors).
      const size_t wiped = std::string_view(name) == "quick32.img" ? 32 * 512 : 512;
      if (wipe) std::fill_n(copy.begin(), wiped, uint8_t{0});
      MemorySource src(std::move(copy));
      const auto run = vl::test::run_scan(driver_, src, ScanOptions{});
      ASSERT_TRUE(run.summary) << run.summary.error().message;
      EXPECT_EQ(run.has_warning("boot_sector_reconstructed"), wipe);
      EXPECT_TRUE(run.has_warning("quick_format_lost_directories_found"));
      // The subdirectories' own trees come back linked under their lost parents.
      bool summary = false, holiday = false;
      for (const auto& c : run.candidates) {
        const std::string p = c.original_path.value_or("");
        if (p.ends_with("/Reports/summary.txt")) summary = true;
        if (p.ends_with("/2024/holiday notes with a long name.txt")) {
          holiday = true;
          EXPECT_TRUE(vl::test::contains(c.confidence_reasons, "quick_format_lost_directory"));
          EXPECT_FALSE(vl::test::contains(c.confidence_reasons, "parent_directory_deleted"));
          EXPECT_TRUE(c.is_deleted);
          EXPECT_LE(c.confidence, Confidence::Medium);
          const auto ours = vl::test::extent_bytes(src, c);
          ASSERT_TRUE(ours);
          EXPECT_EQ(std::string(ours->begin(), ours->begin() + 10), "delta line");
        }
      }
      EXPECT_TRUE(summary);
      EXPECT_TRUE(holiday);
    }
  }
}

// A deleted folder inside a deleted folder, both directories longer than their first
// cluster: the default scan walks on into the clusters the deletion set free, puts the files
// it can place under their folders, the rest under a lost folder, with their names and their
// bytes; and it does not call a volume that was never formatted again quick-formatted.
class FatTreeFixture : public vl::test::DriverImageFixture<FatDriver> {
 protected:
  void SetUp() override { use_images({"mkfs.fat", "mcopy", "mdeltree"}, "make_fat_tree_image.sh", "fat_tree"); }
};

TEST_F(FatTreeFixture, DeletedTreeIsWalkedPastItsFirstClusters) {
  const auto image = dir_ / "tree32.img";
  MemorySource src(vl::test::read_file(image));
  for (ScanMode mode : {ScanMode::Recommended, ScanMode::DeepSignature}) {
    SCOPED_TRACE(mode == ScanMode::Recommended ? "default" : "deep");
    ScanOptions opt;
    opt.mode = mode;
    const auto run = vl::test::run_scan(driver_, src, opt);
    ASSERT_TRUE(run.summary);
    EXPECT_FALSE(run.has_warning("quick_format_lost_directories_found"));
    std::set<std::string> found;
    size_t placed = 0;
    for (const auto& c : run.candidates) {
      const std::string p = c.original_path.value_or("");
      const std::string name = p.substr(p.rfind('/') + 1);
      SCOPED_TRACE(p);
      const bool old = p.starts_with("/Old Stuff/old document number ");
      const bool backup = name.starts_with("report number ");
      if (!old && !backup) continue;
      EXPECT_TRUE(c.is_deleted);
      EXPECT_FALSE(vl::test::contains(c.confidence_reasons, "quick_format_lost_directory"));
      const auto want = vl::test::read_file(dir_ / "tree" / (old ? "old" : "backup") / name);
      const auto ours = vl::test::extent_bytes(src, c);
      ASSERT_TRUE(ours);
      EXPECT_TRUE(*ours == want) << "bytes differ from the file put in";
      if (p == "/Old Stuff/backup 2019/" + name) ++placed;
      found.insert(name);
    }
    // Two long names run across the end of a cluster into one that was not next to it: their
    // files come back under what the pieces held (fls shows them as orphans, short-named).
    EXPECT_GE(found.size(), 54u);
    EXPECT_GE(placed, 4u) << "the files of the subfolder's first cluster keep their folder";
  }
}

// Boot sectors that parse but disagree with the rest of the volume: a backup that the FAT
// confirms is used; a dispute nothing settles is reported, and no file placed by the doubtful
// geometry keeps a confidence above Low.
TEST_F(FatFixture, DisputedBootSectorsAreReportedAndLowerTheConfidence) {
  const auto healthy = vl::test::read_file(dir_ / "fat32.img");
  MemorySource base_src(healthy);
  const auto base = vl::test::run_scan(driver_, base_src, ScanOptions{});
  ASSERT_TRUE(base.summary);
  std::set<std::string> base_ids;
  for (const auto& c : base.candidates) base_ids.insert(c.candidate_id);
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
    std::vector<std::string> warnings;
    bool uncertain;
  };
  const Case cases[] = {
      {"65,535 reserved sectors", 14, 0xFF, {"used_backup_boot_sector", "boot_sector_backup_mismatch"}, false},
      {"sectors per cluster unlike the backup", 13, 2, {"boot_sector_backup_mismatch"}, true},
      {"media byte unlike the FAT's", 21, 0xF0, {"fat_media_byte_mismatch"}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto bytes = healthy;
    bytes[k.at] = k.value;
    if (k.at == 14) bytes[15] = 0xFF;
    MemorySource src(std::move(bytes));
    const auto run = vl::test::run_scan(driver_, src, ScanOptions{});
    ASSERT_TRUE(run.summary) << run.summary.error().message;
    for (const auto& w : k.warnings) EXPECT_TRUE(run.has_warning(w)) << w;
    ASSERT_FALSE(run.candidates.empty());
    std::set<std::string> ids;
    for (const auto& c : run.candidates) {
      ids.insert(c.candidate_id);
      if (c.source_extents.empty()) continue;
      EXPECT_EQ(vl::test::contains(c.warnings, "boot_sector_geometry_uncertain"), k.uncertain) << c.candidate_id;
      if (k.uncertain) {
        EXPECT_LE(c.confidence, Confidence::Low) << c.candidate_id;
      }
    }
    if (!k.uncertain) {
      EXPECT_EQ(ids, base_ids);
    }
  }
}

// A subdirectory entry that points back at the root: the root is walked once, and the scan
// says it met a loop.
TEST_F(FatFixture, DirectoryLoopIsWalkedOnceAndReported) {
  auto bytes = vl::test::read_file(dir_ / "fat32.img");
  const auto layout = parse_fat_bpb(bytes);
  ASSERT_TRUE(layout);
  const size_t root = layout->data_offset + size_t{layout->root_cluster - 2} * layout->cluster_size;
  bool linked = false;
  for (size_t at = root; at < root + layout->cluster_size && !linked; at += 32) {
    const uint8_t attr = bytes[at + 11];
    if (bytes[at] == 0 || bytes[at] == 0xE5 || bytes[at] == '.' || attr == 0x0F || (attr & 0x10) == 0) continue;
    bytes[at + 20] = static_cast<uint8_t>(layout->root_cluster >> 16);
    bytes[at + 21] = static_cast<uint8_t>(layout->root_cluster >> 24);
    bytes[at + 26] = static_cast<uint8_t>(layout->root_cluster);
    bytes[at + 27] = static_cast<uint8_t>(layout->root_cluster >> 8);
    linked = true;
  }
  ASSERT_TRUE(linked) << "no subdirectory in the root";
  MemorySource src(std::move(bytes));
  const auto run = vl::test::run_scan(driver_, src, ScanOptions{});
  ASSERT_TRUE(run.summary) << run.summary.error().message;
  EXPECT_TRUE(run.has_warning("directory_loop_skipped"));
}

TEST_F(FatFixture, TruncatedImageIsNotAnUnstableDevice) {
  // Cut the FAT32 volume in the middle of its data area: clusters beyond the cut are absent,
  // not failing, so the scan goes on and says the volume is truncated.
  auto bytes = vl::test::read_file(dir_ / "quick32.img");
  bytes.resize(bytes.size() / 2);
  MemorySource src(std::move(bytes));
  ScanOptions opt;
  opt.mode = ScanMode::DeepSignature;
  const auto run = vl::test::run_scan(driver_, src, opt);
  ASSERT_TRUE(run.summary) << run.summary.error().message;
  EXPECT_FALSE(run.summary->unstable_device);
  EXPECT_EQ(run.summary->read_errors, 0u);
  EXPECT_TRUE(run.has_warning("volume_truncated"));
}

}  // namespace
}  // namespace vl::fs::fat
