// The ext driver against volumes made by mke2fs -d and changed with debugfs (and, where
// loop mounts are allowed, by the kernel), with The Sleuth Kit's fls, istat and icat and
// debugfs's logdump as the oracles.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include <unistd.h>

#include "domain/live_extents.h"
#include "fs/ext/driver.h"
#include "fs/ext/scan.h"
#include "fs/fs_fixture_util.h"
#include "platform/executor.h"
#include "support/memory_source.h"

namespace vl::fs::ext {
namespace {

using vl::test::MemorySource;

class ExtFixture : public vl::test::DriverImageFixture<ExtDriver> {
 protected:
  void SetUp() override {
    use_images({"mke2fs", "debugfs", "fls", "icat", "istat", "convert"}, "make_ext_images.sh", "ext");
  }
};

std::vector<uint8_t> candidate_bytes(const BlockSource& src, const RecoveryCandidate& c) {
  return vl::test::inline_or_extent_bytes(src, c).value_or(std::vector<uint8_t>{});
}

bool inode_allocated(const std::filesystem::path& image, const std::string& inode) {
  auto text = vl::test::run_capture("istat " + vl::test::quoted(image.string()) + " " + inode + " 2>/dev/null");
  return text && text->find("Not Allocated") == std::string::npos;
}

// The superblock and group descriptors of an image held in memory.
std::optional<ExtVolume> volume_of(const std::vector<uint8_t>& bytes) {
  MemorySource plain(bytes);
  VolumeReader reader(plain, 8);
  return read_ext_superblock(reader, 0);
}

const RecoveryCandidate* by_inode(const std::vector<RecoveryCandidate>& cands, const std::string& inode) {
  for (const auto& c : cands) {
    if (c.candidate_id == "ext:0:" + inode) return &c;
  }
  return nullptr;
}

TEST_F(ExtFixture, EveryFileThatFlsListsIsFoundWithItsBytes) {
  struct Case {
    const char* image;
    FilesystemKind kind;
    uint32_t block_size;
  };
  for (const Case& k : {Case{"ext2-1k.img", FilesystemKind::Ext2, 1024}, Case{"ext3-4k.img", FilesystemKind::Ext3, 4096},
                        Case{"ext4-4k.img", FilesystemKind::Ext4, 4096}, Case{"ext4-1k.img", FilesystemKind::Ext4, 1024},
                        Case{"ext4-inline.img", FilesystemKind::Ext4, 4096}}) {
    SCOPED_TRACE(k.image);
    const auto image = dir_ / k.image;
    MemorySource src(vl::test::read_file(image));
    const ProbeOutcome probe = driver_.probe(src, 0);
    ASSERT_TRUE(probe.is_found());
    EXPECT_EQ(probe.volume().kind, k.kind);
    EXPECT_EQ(probe.volume().volume_label, std::optional<std::string>(std::string(k.image).substr(0, std::strlen(k.image) - 4)));
    EXPECT_EQ(probe.volume().serial, std::optional<std::string>("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"));
    EXPECT_EQ(probe.volume().total_bytes, src.len());
    EXPECT_EQ(probe.volume().cluster_size, k.block_size);

    ScanOptions opt;
    opt.include_live = true;
    const auto run = vl::test::run_scan(driver_, src, opt);
    ASSERT_TRUE(run.summary) << run.summary.error().message;
    EXPECT_EQ(run.summary->engine_id, "native.ext");
    EXPECT_EQ(run.summary->candidates_found, run.candidates.size());
    EXPECT_EQ(run.summary->read_errors, 0u);
    EXPECT_FALSE(run.summary->unstable_device);
    EXPECT_TRUE(run.summary->warnings.empty()) << run.summary->warnings.front();

    size_t live = 0, deleted = 0;
    for (const auto& f : vl::test::fls_list(image)) {
      if (f.directory || f.size == 0) continue;
      SCOPED_TRACE(f.path);
      const bool allocated = f.deleted || inode_allocated(image, f.inode);
      const RecoveryCandidate* c = nullptr;
      if (!f.deleted && !allocated) {
        // A live name left pointing at a released inode (debugfs kill_file): the inode
        // is listed as a deleted file of its own.
        c = by_inode(run.candidates, f.inode);
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(c->is_deleted);
      } else {
        c = run.by_path("/" + f.path);
        ASSERT_NE(c, nullptr) << "not found";
        EXPECT_EQ(c->is_deleted, f.deleted);
        EXPECT_EQ(c->original_name, f.path.substr(f.path.rfind('/') + 1));
        EXPECT_EQ(c->candidate_id, "ext:0:" + f.inode);
      }
      EXPECT_EQ(c->size_estimate, f.size);
      const auto oracle = vl::test::icat_bytes(image, f.inode);
      ASSERT_TRUE(oracle);
      EXPECT_EQ(candidate_bytes(src, *c), *oracle);
      if (c->is_deleted) {
        ++deleted;
        EXPECT_EQ(c->confidence, Confidence::High);
        EXPECT_TRUE(vl::test::contains(c->confidence_reasons, "ext.inode_map_intact_after_delete"));
        EXPECT_TRUE(vl::test::contains(c->confidence_reasons, "blocks_free_in_bitmap"));
      } else {
        ++live;
        EXPECT_EQ(c->confidence, Confidence::High);
        EXPECT_EQ(c->confidence_reasons.front(), "file_in_use");
      }
    }
    EXPECT_GE(live, 10u);
    EXPECT_GE(deleted, 3u);

    // A file fls cannot name still comes back named: the one inside the deleted folder,
    // found through the folder's own deleted entries. (debugfs clears the inode number of
    // an entry it removes from an inline folder, so there the name is gone.)
    if (std::string(k.image) != "ext4-inline.img") {
      const RecoveryCandidate* buried = run.by_path("/Old/Inner/buried file.txt");
      ASSERT_NE(buried, nullptr);
      EXPECT_TRUE(buried->is_deleted);
      EXPECT_TRUE(vl::test::contains(buried->confidence_reasons, "name_from_deleted_directory"));
      const auto text = candidate_bytes(src, *buried);
      EXPECT_EQ(text.size(), 3150u);
      EXPECT_EQ(std::string(text.begin(), text.begin() + 11), "theta line ");
    }

    const RecoveryCandidate* sparse = run.by_path("/sparse.bin");
    ASSERT_NE(sparse, nullptr);
    if (!sparse->inline_data) {
      EXPECT_TRUE(vl::test::contains(sparse->confidence_reasons, "sparse_holes"));
      EXPECT_TRUE(std::any_of(sparse->source_extents.begin(), sparse->source_extents.end(),
                              [](const Extent& e) { return e.sparse; }));
    }
    const RecoveryCandidate* photo = run.by_path("/photo-deleted.jpg");
    ASSERT_NE(photo, nullptr);
    EXPECT_EQ(photo->detected_type, FileKind::Jpeg);
    EXPECT_TRUE(vl::test::contains(photo->confidence_reasons, "name_from_directory_slack"));
  }
}

// Noting where each live file's data starts, for the carver, changes nothing the scan lists:
// files of one block and of many, extent trees and block maps.
TEST_F(ExtFixture, NotingLiveFilesForTheCarverChangesNoCandidate) {
  for (const char* image : {"ext2-1k.img", "ext3-4k.img", "ext4-4k.img", "ext4-1k.img", "ext4-inline.img"}) {
    SCOPED_TRACE(image);
    MemorySource src(vl::test::read_file(dir_ / image));
    ScanOptions opt;
    opt.include_live = true;
    const auto plain = vl::test::run_scan(driver_, src, opt);
    LiveExtentSet live;
    opt.live_extents = &live;
    const auto noted = vl::test::run_scan(driver_, src, opt);
    ASSERT_TRUE(plain.summary && noted.summary);
    EXPECT_GT(live.size(), 0u);
    EXPECT_EQ(noted.candidates, plain.candidates);
  }
}

TEST_F(ExtFixture, InlineFilesComeFromTheInode) {
  MemorySource src(vl::test::read_file(dir_ / "ext4-inline.img"));
  ScanOptions opt;
  opt.include_live = true;
  const auto run = vl::test::run_scan(driver_, src, opt);
  ASSERT_TRUE(run.summary);
  const RecoveryCandidate* tiny = run.by_path("/tiny.txt");
  ASSERT_NE(tiny, nullptr);
  ASSERT_TRUE(tiny->inline_data);
  EXPECT_EQ(std::string(tiny->inline_data->begin(), tiny->inline_data->end()), "tiny\n");
  EXPECT_TRUE(tiny->source_extents.empty());
  EXPECT_TRUE(vl::test::contains(tiny->confidence_reasons, "ext.inline_data"));
  // Paths through inline directories.
  EXPECT_NE(run.by_path("/deep/a/b/c/d/leaf.txt"), nullptr);
}

// The driver fills one candidate again for every file. A sink that reads it and leaves
// something else in it (another candidate's storage, every member set) changes nothing the
// scan finds: live, deleted, journalled and inline files, named and orphaned.
TEST_F(ExtFixture, WhatASinkLeavesInTheCandidateChangesNothingFound) {
  RecoveryCandidate junk = new_candidate("ntfs:4096:77777777777777777777", "native.ntfs", FileKind::Pdf,
                                         DiscoveryMethod::SignatureCarving);
  junk.source_target_id = "another source with a long description";
  junk.original_path = "/a/long/path/left/behind/by/another/file.pdf";
  junk.original_name = "a long name left behind.pdf";
  junk.size_estimate = 1;
  junk.source_extents = {{1, 2, false}, {0, 3, true}};
  junk.inline_data = std::vector<uint8_t>(40, 7);
  junk.staged_path = "/staged/file";
  junk.confidence = Confidence::High;
  junk.confidence_reasons = {"from_another_engine_entirely", "file_in_use"};
  junk.integrity_status = IntegrityStatus::Invalid;
  junk.preview_available = true;
  junk.warnings = {"from_lost_partition", "name_unknown"};
  junk.is_deleted = false;
  junk.modified = 5;
  junk.created = 6;
  junk.partition_offset = 4096;
  junk.sources.push_back(CandidateSource{"native.carve", DiscoveryMethod::SignatureCarving, "carve:1"});
  junk.head_hash = "0123456789abcdef";
  junk.suggested_name = "suggested.pdf";
  for (const char* image : {"ext2-1k.img", "ext3-4k.img", "ext4-4k.img", "ext4-inline.img", "ext4-bigalloc.img"}) {
    SCOPED_TRACE(image);
    MemorySource src(vl::test::read_file(dir_ / image));
    ScanOptions opt;
    opt.include_live = true;
    const auto plain = vl::test::run_scan(driver_, src, opt);
    ASSERT_TRUE(plain.summary);
    ASSERT_FALSE(plain.candidates.empty());
    std::vector<RecoveryCandidate> seen;
    const CandidateSink leaving = [&](RecoveryCandidate&& c) {
      seen.push_back(c);
      c = junk;
    };
    NullProgressSink progress;
    const auto summary = driver_.scan(src, VolumeRange{0, std::nullopt}, opt, progress, CancelFlag(), leaving);
    ASSERT_TRUE(summary);
    EXPECT_EQ(seen, plain.candidates);
  }
}

TEST_F(ExtFixture, BigallocDeletedFilesCarryTheirBitmapWarning) {
  MemorySource src(vl::test::read_file(dir_ / "ext4-bigalloc.img"));
  ASSERT_TRUE(driver_.probe(src, 0).is_found());
  const auto run = vl::test::run_scan(driver_, src, ScanOptions{});
  ASSERT_TRUE(run.summary);
  EXPECT_TRUE(run.has_warning("bigalloc_bitmap_unchecked"));
  const RecoveryCandidate* c = run.by_path("/Documents/deleted report.txt");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->confidence, Confidence::Medium);
  EXPECT_TRUE(vl::test::contains(c->warnings, "bitmap_unchecked"));
  const auto text = candidate_bytes(src, *c);
  EXPECT_EQ(text.size(), 55800u);
  EXPECT_EQ(std::string(text.begin(), text.begin() + 10), "zeta line ");
}

// Files the kernel deleted: their extents are cleared, so only the journal's copies of
// the inode table and of the directory give them back.
class ExtKernelFixture : public ExtFixture {
 protected:
  void SetUp() override {
    ExtFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!std::filesystem::exists(dir_ / "kernel-ext4.img")) GTEST_SKIP() << "loop mounts are not permitted here";
    image_ = vl::test::read_file(dir_ / "kernel-ext4.img");
    expected_ = vl::test::read_file(dir_ / "kernel-journalled.txt");
  }
  std::vector<uint8_t> image_;
  std::vector<uint8_t> expected_;
};

void expect_journalled_file(const ExtDriver& driver, const BlockSource& src, const std::vector<uint8_t>& expected) {
  const auto run = vl::test::run_scan(driver, src, ScanOptions{});
  ASSERT_TRUE(run.summary) << run.summary.error().message;
  const RecoveryCandidate* c = run.by_path("/work/journalled.txt");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->is_deleted);
  EXPECT_EQ(c->confidence, Confidence::Medium);
  EXPECT_TRUE(vl::test::contains(c->confidence_reasons, "ext.journal_copy"));
  EXPECT_TRUE(vl::test::contains(c->confidence_reasons, "ext.journal_transaction_committed"));
  EXPECT_TRUE(vl::test::contains(c->confidence_reasons, "name_from_journal_directory_copy"));
  EXPECT_TRUE(std::any_of(c->confidence_reasons.begin(), c->confidence_reasons.end(),
                          [](const std::string& r) { return r.rfind("ext.deleted_at:", 0) == 0; }));
  EXPECT_EQ(c->size_estimate, expected.size());
  EXPECT_EQ(vl::test::extent_bytes(src, *c), expected);
}

TEST_F(ExtKernelFixture, DeletedFileComesBackFromTheJournalWithItsName) {
  MemorySource src(image_);
  expect_journalled_file(driver_, src, expected_);
}

TEST_F(ExtKernelFixture, JournalIndexHoldsEveryCopyLogdumpLists) {
  auto text = vl::test::run_capture("debugfs -R 'logdump -O -a' " + vl::test::quoted((dir_ / "kernel-ext4.img").string()) +
                                    " 2>/dev/null");
  ASSERT_TRUE(text);
  MemorySource src(image_);
  VolumeReader reader(src, 8);
  auto vol = read_ext_superblock(reader, 0);
  ASSERT_TRUE(vol);
  ScanOptions opt;
  NullProgressSink progress;
  CancelFlag cancel;
  CandidateSink sink = [](RecoveryCandidate) {};
  ExtScanState st(src, std::move(*vol), opt, progress, cancel, sink);
  auto view = index_ext_journal(st);
  ASSERT_TRUE(view);
  const std::regex logged(R"(FS block (\d+) logged at journal block (\d+))");
  size_t seen = 0;
  for (std::sregex_iterator it(text->begin(), text->end(), logged), end; it != end; ++it, ++seen) {
    const uint64_t fs_block = std::stoull((*it)[1]);
    const uint64_t journal_block = std::stoull((*it)[2]);
    SCOPED_TRACE(it->str());
    auto copies = view->index.copies.find(fs_block);
    ASSERT_NE(copies, view->index.copies.end());
    EXPECT_TRUE(std::any_of(copies->second.begin(), copies->second.end(),
                            [&](const ExtJournalCopy& c) { return c.journal_block == journal_block; }));
  }
  EXPECT_GT(seen, 0u);
}

// The journal's transaction numbers are 32-bit and wrap. Renumbering every transaction so
// the log crosses 2^32 must not change which copy of the inode counts as the newest.
TEST_F(ExtKernelFixture, TransactionNumbersThatWrapKeepTheirOrder) {
  std::vector<uint8_t> bytes = image_;
  constexpr size_t kBlock = 4096;
  size_t renumbered = 0;
  for (size_t at = 0; at + kBlock <= bytes.size(); at += kBlock) {
    uint8_t* b = bytes.data() + at;
    const uint32_t magic = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    const uint32_t type = (uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | b[7];
    if (magic != kJournalMagic || (type != 1 && type != 2 && type != 5)) continue;
    uint32_t seq = (uint32_t{b[8]} << 24) | (uint32_t{b[9]} << 16) | (uint32_t{b[10]} << 8) | b[11];
    // Transactions 2 (file written), 3 (file grown), 4 (file deleted) become 0xFFFFFFFF,
    // 0, 1: read as plain numbers the first version would look the newest.
    seq -= 3;
    b[8] = static_cast<uint8_t>(seq >> 24);
    b[9] = static_cast<uint8_t>(seq >> 16);
    b[10] = static_cast<uint8_t>(seq >> 8);
    b[11] = static_cast<uint8_t>(seq);
    ++renumbered;
  }
  ASSERT_GE(renumbered, 4u);
  MemorySource src(std::move(bytes));
  expect_journalled_file(driver_, src, expected_);
}

TEST_F(ExtKernelFixture, CopiesOfTransactionsWithoutACommitAreTrustedLess) {
  std::vector<uint8_t> bytes = image_;
  size_t removed = 0;
  for (size_t at = 0; at + 4096 <= bytes.size(); at += 4096) {
    const uint8_t* b = bytes.data() + at;
    const bool commit = b[0] == 0xC0 && b[1] == 0x3B && b[2] == 0x39 && b[3] == 0x98 && b[4] == 0 && b[5] == 0 &&
                        b[6] == 0 && b[7] == 2;
    if (commit) {
      std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                uint8_t{0});
      ++removed;
    }
  }
  ASSERT_GE(removed, 3u);
  MemorySource src(std::move(bytes));
  const auto run = vl::test::run_scan(driver_, src, ScanOptions{});
  ASSERT_TRUE(run.summary);
  const RecoveryCandidate* c = run.by_path("/work/journalled.txt");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->confidence, Confidence::Low);
  EXPECT_TRUE(vl::test::contains(c->warnings, "ext.journal_transaction_uncommitted"));
  EXPECT_FALSE(vl::test::contains(c->confidence_reasons, "ext.journal_transaction_committed"));
}

TEST_F(ExtFixture, DamagedAndTruncatedVolumes) {
  const auto original = vl::test::read_file(dir_ / "ext4-4k.img");
  {
    // Primary superblock gone: not an ext volume at this offset.
    auto bytes = original;
    std::fill(bytes.begin() + 1024, bytes.begin() + 2048, uint8_t{0});
    MemorySource src(std::move(bytes));
    EXPECT_EQ(driver_.probe(src, 0).status(), ProbeStatus::NotThisFilesystem);
    const auto run = vl::test::run_scan(driver_, src, ScanOptions{});
    ASSERT_FALSE(run.summary);
    EXPECT_EQ(run.summary.error().kind, ErrorKind::UnsupportedFilesystem);
    EXPECT_EQ(run.summary.error().message, "not an ext2/3/4 volume at given offset");
  }
  {
    // A later group descriptor zeroed (group 1 of two, 32-byte descriptors at block 2):
    // counted, and the rest of the volume still scanned.
    auto bytes = vl::test::read_file(dir_ / "ext2-1k.img");
    std::fill(bytes.begin() + 2048 + 32, bytes.begin() + 2048 + 64, uint8_t{0});
    MemorySource src(std::move(bytes));
    const auto run = vl::test::run_scan(driver_, src, ScanOptions{});
    ASSERT_TRUE(run.summary);
    EXPECT_TRUE(run.has_warning("bad_group_descriptors:1"));
    EXPECT_NE(run.by_path("/delme.txt"), nullptr);
  }
  for (const size_t keep : {size_t{2048}, size_t{65536}, original.size() / 3, original.size() - 4096}) {
    SCOPED_TRACE(keep);
    std::vector<uint8_t> bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(keep));
    MemorySource src(std::move(bytes));
    ScanOptions opt;
    opt.include_live = true;
    const auto run = vl::test::run_scan(driver_, src, opt);
    if (!run.summary) continue;  // the descriptor table itself is gone
    EXPECT_FALSE(run.summary->unstable_device);
    for (const auto& c : run.candidates) {
      for (const Extent& e : c.source_extents) {
        if (!e.sparse && e.source_offset + e.length > keep) {
          EXPECT_TRUE(vl::test::contains(c.warnings, "extent_beyond_source")) << c.candidate_id;
          break;
        }
      }
    }
  }
}

TEST_F(ExtFixture, ASizeLargerThanTheVolumeIsNotZeroFilled) {
  // One flipped high bit of i_size (debugfs sets it): terabytes on a small volume. The hole
  // after the last block is not believed; a real sparse file keeps its inner hole.
  const auto dir = std::filesystem::temp_directory_path() / ("vl-ext-size-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto image = dir / "flipped.img";
  std::filesystem::copy_file(dir_ / "ext4-4k.img", image, std::filesystem::copy_options::overwrite_existing);
  const std::string set = "debugfs -w -R 'sif /README.txt size 0x40000000000' " + vl::test::quoted(image.string()) +
                          " >/dev/null 2>&1";
  ASSERT_TRUE(vl::test::run_quiet(set));
  MemorySource src(vl::test::read_file(image));
  std::filesystem::remove_all(dir);
  ScanOptions opt;
  opt.include_live = true;
  const auto run = vl::test::run_scan(driver_, src, opt);
  ASSERT_TRUE(run.summary);
  const RecoveryCandidate* flipped = run.by_path("/README.txt");
  ASSERT_NE(flipped, nullptr);
  EXPECT_TRUE(vl::test::contains(flipped->warnings, "data_length_exceeds_volume"));
  EXPECT_NE(flipped->confidence, Confidence::High);
  ASSERT_EQ(flipped->source_extents.size(), 1u);
  EXPECT_FALSE(flipped->source_extents[0].sparse);
  EXPECT_EQ(flipped->size_estimate, std::optional<uint64_t>(4096));
  const RecoveryCandidate* sparse = run.by_path("/sparse.bin");
  ASSERT_NE(sparse, nullptr);
  EXPECT_FALSE(vl::test::contains(sparse->warnings, "data_length_exceeds_volume"));
  EXPECT_TRUE(std::any_of(sparse->source_extents.begin(), sparse->source_extents.end(),
                          [](const Extent& e) { return e.sparse; }));
}

TEST_F(ExtFixture, UnstableDeviceEndsThePassesButKeepsWhatWasFound) {
  auto bytes = vl::test::read_file(dir_ / "ext2-1k.img");
  const auto vol = volume_of(bytes);
  ASSERT_TRUE(vol);
  ASSERT_EQ(vol->groups.size(), 2u);
  // The second group's inode table cannot be read; the files all lie in the first.
  const uint64_t table = vol->groups[1].inode_table * 1024;
  vl::test::FaultySource src(std::move(bytes));
  src.add_bad_range(table, table + vol->inode_table_blocks * 1024);
  ScanOptions opt;
  opt.include_live = true;
  const auto run = vl::test::run_scan(driver_, src, opt);
  ASSERT_TRUE(run.summary);
  EXPECT_TRUE(run.summary->unstable_device);
  EXPECT_TRUE(run.has_warning("device_unstable_consecutive_read_errors"));
  // The chunk, then single inodes until one more than the limit failed in a row.
  EXPECT_EQ(run.summary->read_errors, opt.max_consecutive_read_errors + 1u);
  const RecoveryCandidate* c = run.by_path("/delme.txt");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->is_deleted);
  EXPECT_NE(run.by_path("/README.txt"), nullptr);
}

// The long reads of the inode tables and the journal fetched ahead on an executor give what
// reading them in turn gives: the same candidates, counts and warnings, on sound volumes, on
// a journal the kernel wrote, and where a table or the journal cannot be read.
TEST_F(ExtFixture, ReadingAheadChangesNothingFound) {
  struct Case {
    std::string image;
    std::optional<std::pair<uint64_t, uint64_t>> bad;  // a range that cannot be read
  };
  std::vector<Case> cases;
  for (const char* image : {"ext2-1k.img", "ext3-4k.img", "ext4-4k.img", "ext4-1k.img", "ext4-inline.img"})
    cases.push_back({image, std::nullopt});
  if (std::filesystem::exists(dir_ / "kernel-ext4.img")) cases.push_back({"kernel-ext4.img", std::nullopt});
  {
    // The second group's inode table: the device turns unstable there.
    const auto vol = volume_of(vl::test::read_file(dir_ / "ext2-1k.img"));
    ASSERT_TRUE(vol);
    const uint64_t table = vol->groups[1].inode_table * 1024;
    cases.push_back({"ext2-1k.img", std::pair{table, table + vol->inode_table_blocks * 1024}});
  }
  {
    // A block in the middle of the journal (inode 8).
    const auto blocks = vl::test::run_capture("debugfs -R 'blocks <8>' " +
                                              vl::test::quoted((dir_ / "ext4-4k.img").string()) + " 2>/dev/null");
    ASSERT_TRUE(blocks);
    std::istringstream list(*blocks);
    std::vector<uint64_t> numbers{std::istream_iterator<uint64_t>(list), std::istream_iterator<uint64_t>()};
    ASSERT_GT(numbers.size(), 100u);
    const uint64_t at = numbers[numbers.size() / 2] * 4096;
    cases.push_back({"ext4-4k.img", std::pair{at, at + 4096}});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.image + (k.bad ? " with a bad range at " + std::to_string(k.bad->first) : std::string()));
    vl::test::FaultySource src(vl::test::read_file(dir_ / k.image));
    if (k.bad) src.add_bad_range(k.bad->first, k.bad->second);
    for (const bool live : {false, true}) {
      ScanOptions in_turn;
      in_turn.include_live = live;
      ScanOptions ahead = in_turn;
      ahead.executor = &platform::Executor::process();
      auto a = vl::test::run_scan(driver_, src, in_turn);
      auto b = vl::test::run_scan(driver_, src, ahead);
      ASSERT_TRUE(a.summary && b.summary);
      a.summary->elapsed_ms = b.summary->elapsed_ms = 0;
      EXPECT_EQ(*a.summary, *b.summary);
      EXPECT_GT(a.summary->bytes_scanned, 0u);
      EXPECT_EQ(a.candidates, b.candidates);
      EXPECT_FALSE(a.candidates.empty());
    }
  }
}

// One bad block inside a folder read in one long request: that block alone is lost, and
// counted once, as when the folder is read block by block.
TEST_F(ExtFixture, ABadFolderBlockCostsOnlyThatBlock) {
  const auto image = dir_ / "ext2-1k.img";
  const auto blocks = vl::test::run_capture("debugfs -R 'blocks /lost+found' " + vl::test::quoted(image.string()) +
                                            " 2>/dev/null");
  ASSERT_TRUE(blocks);
  std::istringstream in(*blocks);
  std::vector<uint64_t> list{std::istream_iterator<uint64_t>(in), std::istream_iterator<uint64_t>()};
  ASSERT_GE(list.size(), 3u);
  ASSERT_EQ(list[1], list[0] + 1);  // one run: read in one request
  size_t last = 1;  // the last block of that run
  while (last + 1 < list.size() && list[last + 1] == list[last] + 1) ++last;
  ASSERT_GE(last, 3u);
  // The device is asked for the bad block as often wherever it lies in the run: a failed
  // long read is not followed by more long reads over the same block.
  std::optional<size_t> asked;
  for (const size_t bad : {size_t{1}, last - 1}) {
    SCOPED_TRACE(bad);
    vl::test::FaultySource src(vl::test::read_file(image));
    src.add_bad_range(list[bad] * 1024, list[bad] * 1024 + 512);
    ScanOptions opt;
    opt.include_live = true;
    const auto run = vl::test::run_scan(driver_, src, opt);
    ASSERT_TRUE(run.summary);
    EXPECT_FALSE(run.summary->unstable_device);
    EXPECT_EQ(run.summary->read_errors, 1u);
    EXPECT_EQ(run.summary->warnings, std::vector<std::string>{"directory_block_unreadable"});
    EXPECT_NE(run.by_path("/README.txt"), nullptr);
    EXPECT_NE(run.by_path("/delme.txt"), nullptr);
    if (!asked) asked = src.failed_reads();
    EXPECT_EQ(src.failed_reads(), *asked);
  }
}

// A crafted root folder whose 64 MiB of blocks are all one block, through a double
// indirect block: the reads a scan spends on folders stay bounded by the source's size.
TEST_F(ExtFixture, FoldersThatShareTheirBlocksCannotMultiplyTheReads) {
  auto bytes = vl::test::read_file(dir_ / "ext2-1k.img");
  const auto vol = volume_of(bytes);
  ASSERT_TRUE(vol);
  const uint64_t bs = 1024;
  uint8_t* root = bytes.data() + vol->groups[0].inode_table * bs + 1 * vol->superblock.inode_size;
  const uint32_t first_block = uint32_t{root[0x28]} | (uint32_t{root[0x29]} << 8) | (uint32_t{root[0x2A]} << 16) |
                               (uint32_t{root[0x2B]} << 24);
  const uint32_t dind = static_cast<uint32_t>(vol->superblock.blocks_count - 2);
  const uint32_t ind = static_cast<uint32_t>(vol->superblock.blocks_count - 3);
  auto put = [&](uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
  };
  for (int i = 0; i < 12; ++i) put(root + 0x28 + 4 * i, first_block);
  put(root + 0x28 + 48, 0);
  put(root + 0x28 + 52, dind);
  put(root + 0x04, 64u << 20);
  for (uint64_t i = 0; i < bs / 4; ++i) {
    put(bytes.data() + dind * bs + 4 * i, ind);
    put(bytes.data() + ind * bs + 4 * i, first_block);
  }
  MemorySource src(std::move(bytes));
  const auto run = vl::test::run_scan(driver_, src, ScanOptions{});
  ASSERT_TRUE(run.summary);
  EXPECT_TRUE(run.has_warning("directory_read_limit_reached"));
  EXPECT_NE(run.by_path("/delme.txt"), nullptr);
}

TEST_F(ExtFixture, LimitsFiltersAndCancellation) {
  MemorySource src(vl::test::read_file(dir_ / "ext4-4k.img"));
  {
    ScanOptions opt;
    opt.max_candidates = 2;
    const auto run = vl::test::run_scan(driver_, src, opt);
    ASSERT_TRUE(run.summary);
    EXPECT_EQ(run.candidates.size(), 2u);
    EXPECT_EQ(std::count(run.summary->warnings.begin(), run.summary->warnings.end(), "max_candidates_reached"), 1);
  }
  {
    ScanOptions opt;
    opt.max_candidates = 0;
    opt.include_live = true;
    const auto run = vl::test::run_scan(driver_, src, opt);
    ASSERT_TRUE(run.summary);
    EXPECT_EQ(run.summary->candidates_found, 0u);
    EXPECT_TRUE(run.has_warning("max_candidates_reached"));
  }
  {
    ScanOptions opt;
    opt.file_kinds = {FileKind::Jpeg};
    opt.include_live = true;
    const auto run = vl::test::run_scan(driver_, src, opt);
    ASSERT_TRUE(run.summary);
    ASSERT_EQ(run.candidates.size(), 2u);
    for (const auto& c : run.candidates) EXPECT_EQ(c.detected_type, FileKind::Jpeg);
  }
  {
    NullProgressSink progress;
    CancelFlag cancel;
    cancel.cancel();
    size_t got = 0;
    CandidateSink sink = [&](RecoveryCandidate) { ++got; };
    auto summary = driver_.scan(src, VolumeRange{0, std::nullopt}, ScanOptions{}, progress, cancel, sink);
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->cancelled);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(summary->engine_id, "native.ext");
  }
}

}  // namespace
}  // namespace vl::fs::ext
