// Every driver notes where each existing file's data starts while it lists only deleted
// files: the first extent of every file that a scan listing existing files too reports as
// existing is noted, and noting changes nothing in what the scan lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/live_extents.h"
#include "fs/fs_fixture_util.h"
#include "fs/registry.h"
#include "support/memory_source.h"

namespace vl::fs {
namespace {

using vl::test::MemorySource;

struct VolumeCase {
  const char* script;
  const char* folder;
  std::vector<const char*> tools;
  const char* image;
};

std::vector<std::string> ids(const std::vector<RecoveryCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.candidate_id);
  return out;
}

// The place the merge looks a candidate up by: its first non-sparse extent of some length.
std::optional<uint64_t> first_data(const RecoveryCandidate& c) {
  if (c.inline_data) return std::nullopt;
  for (const Extent& e : c.source_extents) {
    if (!e.sparse && e.length > 0) return e.source_offset;
  }
  return std::nullopt;
}

TEST(LiveExtents, EveryDriverNotesTheExistingFilesItDoesNotList) {
  const std::vector<const char*> engine_tools{"mkfs.fat", "mcopy", "convert", "mkntfs", "ntfscp", "mkfs.exfat"};
  const std::vector<VolumeCase> cases{
      {"make_engine_images.sh", "engine", engine_tools, "ntfs.img"},
      {"make_engine_images.sh", "engine", engine_tools, "fat.img"},
      {"make_engine_images.sh", "engine", engine_tools, "exfat.img"},
      {"make_exfat_images.sh", "exfat", {"mkfs.exfat", "python3", "convert"}, "exfat.img"},
      {"make_ext_images.sh", "ext", {"mke2fs", "debugfs", "convert"}, "ext2-1k.img"},
      {"make_ext_images.sh", "ext", {"mke2fs", "debugfs", "convert"}, "ext4-4k.img"},
      {"make_hfsplus_images.sh", "hfsplus-sets", {"xorriso", "python3"}, "writer.img"},
  };
  const auto drivers = builtin_drivers();
  for (const VolumeCase& k : cases) {
    SCOPED_TRACE(k.image);
    bool missing = false;
    for (const char* tool : k.tools) missing = missing || !vl::test::have_tool(tool);
    if (missing) GTEST_SKIP() << k.script << " needs a tool that is not installed";
    const auto dir = vl::test::fixture_folder(k.script, k.folder);
    ASSERT_TRUE(dir.has_value()) << dir.error().message();
    MemorySource src(vl::test::read_file(*dir / k.image));
    const FileSystemDriver* driver = nullptr;
    for (const auto& d : drivers) {
      if (!driver && d->probe(src, 0).is_found()) driver = d.get();
    }
    ASSERT_NE(driver, nullptr);

    ScanOptions listing;
    listing.include_live = true;
    const auto all = vl::test::run_scan(*driver, src, listing);
    const auto deleted_only = vl::test::run_scan(*driver, src, ScanOptions{});
    LiveExtentSet live;
    ScanOptions noting;
    noting.live_extents = &live;
    const auto noted = vl::test::run_scan(*driver, src, noting);
    ASSERT_TRUE(all.summary && deleted_only.summary && noted.summary);

    EXPECT_EQ(ids(noted.candidates), ids(deleted_only.candidates));
    size_t existing = 0;
    for (const auto& c : all.candidates) {
      const auto at = first_data(c);
      if (c.is_deleted || !at) continue;
      ++existing;
      EXPECT_TRUE(live.contains(*at)) << c.candidate_id;
    }
    EXPECT_GT(existing, 0u);
    // Deleted files whose place no existing file took are not among them.
    for (const auto& c : deleted_only.candidates) {
      const auto at = first_data(c);
      if (!at) continue;
      bool reused = false;
      for (const auto& e : all.candidates) reused = reused || (!e.is_deleted && first_data(e) == at);
      if (!reused) {
        EXPECT_FALSE(live.contains(*at)) << c.candidate_id;
      }
    }
  }
}

}  // namespace
}  // namespace vl::fs
