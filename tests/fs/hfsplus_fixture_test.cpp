// The HFS+ driver against a volume made by xorriso (-hfsplus on), with The Sleuth Kit's fls
// and icat as the oracle.
#include <gtest/gtest.h>

#include <cstring>

#include "fs/fs_fixture_util.h"
#include "fs/hfsplus/driver.h"
#include "fs/hfsplus/hfsplus.h"
#include "support/memory_source.h"

namespace vl::fs::hfsplus {
namespace {

using vl::test::MemorySource;

// Checks the HFS+ driver against an image that a script builds and that The Sleuth Kit reads
// independently. SetUp loads the image bytes and the volume's byte offset for each test; a test
// then wraps the bytes in a MemorySource, scans at that offset and inspects the candidates. The
// listing test matches them with what fls and icat report for the image file on disk. The slack
// test edits a copy of the bytes, so the file stays intact as the reference.
class HfsFixture : public ::testing::Test {
 protected:
  // A missing tool skips the test, while a script that fails with the tools present is a failure.
  // Either one returns from here, and gtest then does not run the test body.
  void SetUp() override {
    for (const char* tool : {"xorriso", "fls", "icat", "python3"}) {
      if (!vl::test::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto dir = vl::test::fixture_folder("make_hfsplus_images.sh", "hfsplus-sets");
    if (!dir) GTEST_FAIL() << dir.error().message();
    image_ = *dir / "hfsplus.iso";
    auto off = vl::test::read_file(*dir / "hfsplus.offset");
    // The offset file holds decimal text without a terminating NUL, so it becomes a string before
    // strtoull reads it. Parsing stops at the first non-digit, such as a trailing newline.
    offset_ = std::strtoull(std::string(off.begin(), off.end()).c_str(), nullptr, 10);
    bytes_ = vl::test::read_file(image_);
  }
  ScanOptions live_options() const {
    ScanOptions o;
    o.include_live = true;
    return o;
  }
  std::filesystem::path image_;
  uint64_t offset_ = 0;
  std::vector<uint8_t> bytes_;
  HfsPlusDriver driver_;
};

TEST_F(HfsFixture, ProbeFindsTheVolume) {
  MemorySource src(bytes_);
  auto p = driver_.probe(src, offset_);
  ASSERT_TRUE(p.is_found());
  EXPECT_EQ(p.volume().kind, FilesystemKind::HfsPlus);
  EXPECT_EQ(p.volume().partition_offset, offset_);
  EXPECT_GT(p.volume().cluster_size, 0u);
  EXPECT_TRUE(p.volume().volume_label.has_value());
  // Offset 0 lies outside the volume. The probe must say so, and the scan must return an error,
  // not a successful summary with no candidates.
  EXPECT_FALSE(driver_.probe(src, 0).is_found());
  auto r = vl::test::run_scan(driver_, src, live_options(), 0);
  ASSERT_FALSE(r.summary);
  EXPECT_EQ(r.summary.error().kind, ErrorKind::UnsupportedFilesystem);
  EXPECT_EQ(r.summary.error().message, "not an HFS+ volume at given offset");
}

TEST_F(HfsFixture, EveryFileThatFlsListsIsFoundWithItsPathSizeAndBytes) {
  MemorySource src(bytes_);
  auto run = vl::test::run_scan(driver_, src, live_options(), offset_);
  ASSERT_TRUE(run.summary);
  EXPECT_FALSE(run.summary->cancelled);
  EXPECT_EQ(run.summary->candidates_found, run.candidates.size());
  // The Sleuth Kit takes -o in 512-byte sectors, while the driver works in bytes: byte offset
  // 32768 would be passed as 64.
  const std::string extra = "-f hfs -o " + std::to_string(offset_ / 512);
  const auto listed = vl::test::fls_list(image_, extra);
  size_t files = 0;
  for (const auto& f : listed) {
    if (f.directory) continue;
    // fls prints the stored (decomposed) form; candidates carry the composed one.
    std::string path = f.path;
    // Turns "e" plus the combining acute (3 bytes) into the single composed letter (2 bytes), so a
    // 10-byte "café.txt" becomes 9. Only this letter is handled; a fixture name with another
    // accent needs its own replacement here.
    for (size_t at; (at = path.find("e\xcc\x81")) != std::string::npos;) path.replace(at, 3, "\xc3\xa9");
    const RecoveryCandidate* c = run.by_path(path);
    if (f.size == 0) {
      EXPECT_EQ(c, nullptr) << f.path;  // an empty file has nothing to recover
      continue;
    }
    ++files;
    ASSERT_NE(c, nullptr) << f.path;
    EXPECT_FALSE(c->is_deleted);
    EXPECT_EQ(c->size_estimate, f.size) << f.path;
    EXPECT_EQ(c->confidence, Confidence::High);
    EXPECT_TRUE(vl::test::contains(c->confidence_reasons, "catalog_btree_live"));
    // A right size does not prove right extents, so the content is compared too, with icat
    // addressed by the inode fls printed.
    EXPECT_EQ(vl::test::extent_bytes(src, *c), vl::test::icat_bytes(image_, extra + " " + f.inode)) << f.path;
    EXPECT_EQ(c->candidate_id, "hfsplus:" + std::to_string(offset_) + ":" + f.inode);
  }
  // Keeps the test from passing on an empty or shortened fls listing, where the loop would check
  // little or nothing.
  EXPECT_GE(files, 6u);
  // Names come out composed (NFC), whatever form the volume stores.
  ASSERT_NE(run.by_path("Photos/café.txt"), nullptr);
  EXPECT_EQ(*run.by_path("Photos/café.txt")->original_name, "café.txt");
  EXPECT_NE(run.by_path("deep/a/b/c/leaf.txt"), nullptr);
}

TEST_F(HfsFixture, WithoutLiveFilesNothingIsEmitted) {
  MemorySource src(bytes_);
  auto run = vl::test::run_scan(driver_, src, ScanOptions{}, offset_);
  ASSERT_TRUE(run.summary);
  EXPECT_TRUE(run.candidates.empty());
}

TEST_F(HfsFixture, CancelledScanStillHandsOverWhatItCollected) {
  MemorySource src(bytes_);
  std::vector<RecoveryCandidate> got;
  NullProgressSink progress;
  CancelFlag cancel;
  // Cancelled before the scan starts, so the test fixes no number of candidates, only that the
  // call succeeds and its count equals what reached the sink.
  cancel.cancel();
  CandidateSink sink = [&](RecoveryCandidate c) { got.push_back(std::move(c)); };
  auto s = driver_.scan(src, VolumeRange{offset_, std::nullopt}, live_options(), progress, cancel, sink);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->cancelled);
  EXPECT_EQ(s->candidates_found, got.size());
}

TEST_F(HfsFixture, CandidateCapStopsTheLoop) {
  MemorySource src(bytes_);
  ScanOptions o = live_options();
  // Below the six or more non-empty files of the fixture, so the cap is reached.
  o.max_candidates = 2;
  auto run = vl::test::run_scan(driver_, src, o, offset_);
  ASSERT_TRUE(run.summary);
  EXPECT_EQ(run.candidates.size(), 2u);
  EXPECT_TRUE(run.has_warning("max_candidates_reached"));
}

// A file record copied into the free space of its leaf and broken in place comes back as a
// deleted file from node slack; its blocks are still allocated.
TEST_F(HfsFixture, RecordInLeafSlackIsFoundAsDeleted) {
  std::vector<uint8_t> img = bytes_;
  MemorySource probe_src(img);
  auto loc = locate_hfs_volume(probe_src, offset_);
  ASSERT_TRUE(loc);
  const HfsVolumeHeader& h = loc->header;
  const HfsGeometry g{loc->volume_offset, h.block_size, h.total_blocks};
  const auto map = map_hfs_fork(g, inline_fork_extents(h.catalog_file), h.catalog_file.logical_size);
  // The leaf's position is computed below from the first run alone, which holds only while the
  // catalog is one contiguous run.
  ASSERT_EQ(map.runs.size(), 1u);
  HfsReader reader{probe_src, 0, 0, 0, 8, false};
  auto opened = read_btree_header(reader, map);
  ASSERT_TRUE(std::holds_alternative<HfsBTree>(opened));
  const HfsBTree& tree = std::get<HfsBTree>(opened);
  const std::u16string target = u"README.txt";
  // Node 0 is the B-tree's header node, so the search for leaves starts at 1.
  for (uint32_t n = 1; n < tree.node_count; ++n) {
    auto node = read_btree_node(tree, reader, n);
    if (!node || (*node)[8] != kNodeLeaf) continue;
    for (auto [start, end] : btree_record_ranges(*node)) {
      auto key = parse_catalog_key(std::span(*node).subspan(start, end - start));
      if (!key || key->name != target) continue;
      auto free = btree_free_space(*node);
      ASSERT_TRUE(free);
      ASSERT_GE(free->second - free->first, end - start) << "no room in the leaf";
      const uint64_t leaf_at = map.runs[0].source_offset + uint64_t{n} * tree.node_size;
      // The record offset table is left alone, so the copy stays outside the node's listed
      // records. It comes from the node as read, before the live record is broken.
      std::memcpy(img.data() + leaf_at + free->first, node->data() + start, end - start);
      // The record type is a big-endian 16-bit value at the start of the data, so its low byte is
      // at +1: file type 00 02 becomes 00 09.
      img[leaf_at + start + key->data_offset + 1] = 9;  // the live record no longer parses
      MemorySource src(img);
      // Default options leave live files out, so this find can only come from the slack copy.
      auto run = vl::test::run_scan(driver_, src, ScanOptions{}, offset_);
      ASSERT_TRUE(run.summary);
      const RecoveryCandidate* c = run.by_path("README.txt");
      ASSERT_NE(c, nullptr);
      EXPECT_TRUE(c->is_deleted);
      EXPECT_NE(c->candidate_id.find(":del:"), std::string::npos);
      EXPECT_TRUE(vl::test::contains(c->confidence_reasons, "catalog_slack_record"));
      EXPECT_TRUE(vl::test::contains(c->warnings, "blocks_reallocated"));
      EXPECT_EQ(c->confidence, Confidence::Low);
      const std::string extra = "-f hfs -o " + std::to_string(offset_ / 512);
      for (const auto& f : vl::test::fls_list(image_, extra)) {
        if (f.path == "README.txt") {
          // The tools read the unedited image on disk, where README.txt is still live, so its
          // bytes are the reference for the recovered copy.
          EXPECT_EQ(vl::test::extent_bytes(src, *c), vl::test::icat_bytes(image_, extra + " " + f.inode));
        }
      }
      return;
    }
  }
  FAIL() << "README.txt not found in the catalog";
}

}  // namespace
}  // namespace vl::fs::hfsplus
