// The HFS+ driver against volumes written by tests/fixtures/hfsplus_writer.py (compressed
// files, hard links, extents-overflow records, a journal, deleted records, an HFS wrapper),
// with The Sleuth Kit's fls and icat as the oracle for every live file and the writer's
// source files for the deleted ones.
#include <gtest/gtest.h>

#include <string>

#include "fs/fs_fixture_util.h"
#include "fs/hfsplus/driver.h"
#include "support/memory_source.h"

namespace vl::fs::hfsplus {
namespace {

using vl::test::MemorySource;

vl::test::ToolResult<std::filesystem::path> writer_fixture() {
  return vl::test::fixture_folder("make_hfsplus_images.sh", "hfsplus-sets", {"xorriso", "fls", "icat", "python3"});
}

ScanOptions live_options() {
  ScanOptions o;
  o.include_live = true;
  return o;
}

// fls prints the stored (decomposed) form and "^" for control characters.
std::string composed(std::string path) {
  for (size_t at; (at = path.find("e\xcc\x81")) != std::string::npos;) path.replace(at, 3, "\xc3\xa9");
  return path;
}

class HfsWriterImage : public vl::test::FixtureImageTest<HfsPlusDriver> {
 protected:
  void SetUp() override { open(writer_fixture()); }
};

// Every file fls lists is found with its path, size and bytes; the journal files, the hard
// links' iNode files and the directory hard link are not candidates of their own.
TEST_P(HfsWriterImage, EveryListedFileIsFoundWithItsPathSizeAndBytes) {
  MemorySource src(bytes_);
  auto run = vl::test::run_scan(driver_, src, live_options(), 0);
  ASSERT_TRUE(run.summary);
  EXPECT_TRUE(run.has_warning("hfs.directory_hardlink_skipped"));
  EXPECT_FALSE(run.has_warning("journal_not_replayed_metadata_may_be_stale"));  // cleanly unmounted
  const auto listed = vl::test::fls_list(image_);
  size_t checked = 0, links = 0, compressed = 0;
  for (const auto& f : listed) {
    if (f.directory) continue;
    const std::string path = composed(f.path);
    const RecoveryCandidate* c = run.by_path(path);
    if (path.rfind(".journal", 0) == 0 || path.rfind("^^^^HFS+ Private Data/", 0) == 0) {
      EXPECT_EQ(c, nullptr) << path;
      continue;
    }
    ASSERT_NE(c, nullptr) << path;
    ++checked;
    EXPECT_FALSE(c->is_deleted) << path;
    ASSERT_TRUE(c->size_estimate) << path;
    EXPECT_EQ(*c->size_estimate, f.size) << path;
    EXPECT_EQ(vl::test::inline_or_extent_bytes(src, *c), vl::test::icat_bytes(image_, f.inode)) << path;
    EXPECT_TRUE(vl::test::contains(c->confidence_reasons, "catalog_btree_live")) << path;
    EXPECT_EQ(c->confidence, Confidence::High) << path;
    if (vl::test::contains(c->confidence_reasons, "hard_link_resolved")) {
      ++links;
      // A link keeps its own catalog id; fls shows the target's.
      EXPECT_NE(c->candidate_id, "hfsplus:0:" + f.inode) << path;
    }
    if (vl::test::contains(c->confidence_reasons, "decmpfs_decompressed")) {
      ++compressed;
      EXPECT_TRUE(c->source_extents.empty()) << path;
    }
  }
  EXPECT_EQ(checked, 10u);
  EXPECT_EQ(links, 3u);
  EXPECT_EQ(compressed, 2u);
  ASSERT_NE(run.by_path("Documents/Reports/second link.txt"), nullptr);
  EXPECT_EQ(*run.by_path("Documents/Reports/second link.txt")->original_name, "second link.txt");
  // The fragmented file needs its extents-overflow record: one extent per block (none is
  // adjacent to the next), more than the eight a catalog record holds.
  const RecoveryCandidate* frag = run.by_path("Fragmented.txt");
  ASSERT_NE(frag, nullptr);
  EXPECT_GT(frag->source_extents.size(), 8u);
  EXPECT_EQ(frag->source_extents.size(), (*frag->size_estimate + 4095) / 4096);
}

// Deleted records are found where the writer left them, with the origin's reason and
// confidence, and their bytes are the files' own (their blocks are free, not reused).
TEST_P(HfsWriterImage, DeletedRecordsAreFoundInEveryPlaceTheyAreLeft) {
  MemorySource src(bytes_);
  auto run = vl::test::run_scan(driver_, src, ScanOptions{}, 0);
  ASSERT_TRUE(run.summary);
  struct Case {
    const char* path;
    const char* source;
    const char* origin;
    Confidence confidence;
  };
  const Case cases[] = {
      {"gone-node.txt", "gone-node.txt", "stale_catalog_leaf_node", Confidence::High},
      {"Old/gone-slack.txt", "gone-slack.txt", "catalog_slack_record", Confidence::Medium},
      {"gone-journal.txt", "gone-journal.txt", "journal_catalog_record", Confidence::Medium},
      {"Trash/sub/trash.txt", "trash.txt", "stale_catalog_leaf_node", Confidence::High},
  };
  EXPECT_EQ(run.candidates.size(), std::size(cases));  // live files are not emitted
  for (const Case& k : cases) {
    const RecoveryCandidate* c = run.by_path(k.path);
    ASSERT_NE(c, nullptr) << k.path;
    EXPECT_TRUE(c->is_deleted) << k.path;
    EXPECT_NE(c->candidate_id.find("hfsplus:0:del:"), std::string::npos) << k.path;
    EXPECT_TRUE(vl::test::contains(c->confidence_reasons, k.origin)) << k.path;
    EXPECT_TRUE(vl::test::contains(c->confidence_reasons, "blocks_free_in_allocation_bitmap")) << k.path;
    EXPECT_EQ(c->confidence, k.confidence) << k.path;
    EXPECT_EQ(c->modified, 1703980800) << k.path;
    const auto want = vl::test::read_file(dir_ / "src" / k.source);
    EXPECT_EQ(c->size_estimate, want.size()) << k.path;
    EXPECT_EQ(vl::test::extent_bytes(src, *c), want) << k.path;
  }
  // Only the file inside the deleted folder tree lost its parent.
  EXPECT_TRUE(vl::test::contains(run.by_path("Trash/sub/trash.txt")->confidence_reasons, "parent_directory_deleted"));
  EXPECT_FALSE(vl::test::contains(run.by_path("Old/gone-slack.txt")->confidence_reasons, "parent_directory_deleted"));
}

INSTANTIATE_TEST_SUITE_P(Volumes, HfsWriterImage, ::testing::Values("writer.img", "wrapped.img"),
                         [](const auto& case_info) {
                           const std::string n = case_info.param;
                           return n.substr(0, n.find('.'));
                         });

// The wrapped volume is found at the wrapper's offset and reported as that volume.
TEST(HfsWrapper, ProbeAndScanReportTheWrapper) {
  auto dir = writer_fixture();
  if (!dir) GTEST_SKIP() << dir.error().message();
  const auto bytes = vl::test::read_file(*dir / "wrapped.img");
  const auto plain = vl::test::read_file(*dir / "writer.img");
  MemorySource src(bytes);
  HfsPlusDriver driver;
  auto p = driver.probe(src, 0);
  ASSERT_TRUE(p.is_found());
  EXPECT_EQ(p.volume().kind, FilesystemKind::HfsPlus);
  EXPECT_EQ(p.volume().partition_offset, 0u);
  EXPECT_EQ(p.volume().cluster_size, 4096u);
  EXPECT_EQ(p.volume().volume_label, "Writer Vol");
  EXPECT_EQ(p.volume().serial, "0000ABCD00000001");
  // The wrapper's length (its first block and all its allocation blocks) is larger than the
  // embedded volume; the writer leaves 1024 bytes after it.
  EXPECT_EQ(p.volume().total_bytes, bytes.size() - 1024);
  EXPECT_GT(p.volume().total_bytes, plain.size());
  // The Sleuth Kit sees the same wrapper.
  if (vl::test::have_tool("fsstat")) {
    auto stat = vl::test::run_capture("fsstat " + vl::test::quoted((*dir / "wrapped.img").string()));
    ASSERT_TRUE(stat);
    EXPECT_NE(stat->find("embedded in an HFS wrapper at offset 8192"), std::string::npos) << *stat;
  }
  auto run = vl::test::run_scan(driver, src, live_options(), 0);
  ASSERT_TRUE(run.summary);
  EXPECT_TRUE(run.has_warning("hfs_wrapper_embedded_volume"));
  MemorySource plain_src(plain);
  auto bare = vl::test::run_scan(driver, plain_src, live_options(), 0);
  ASSERT_TRUE(bare.summary);
  EXPECT_FALSE(bare.has_warning("hfs_wrapper_embedded_volume"));
  ASSERT_EQ(run.candidates.size(), bare.candidates.size());
  for (const auto& c : bare.candidates) {
    const RecoveryCandidate* w = run.by_path(*c.original_path);
    ASSERT_NE(w, nullptr) << *c.original_path;
    EXPECT_EQ(w->candidate_id, c.candidate_id);
    ASSERT_EQ(w->source_extents.size(), c.source_extents.size());
    for (size_t i = 0; i < c.source_extents.size(); ++i) {
      EXPECT_EQ(w->source_extents[i].source_offset, c.source_extents[i].source_offset + 8192);
    }
  }
}

}  // namespace
}  // namespace vl::fs::hfsplus
