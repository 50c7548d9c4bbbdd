/*
 * Checks how build_ntfs_path turns a parent reference into a full path by climbing a DirectoryMap
 * of hand-made directories until it meets record 5 or the chain breaks. The result holds the
 * joined path and whether the root was reached; a broken chain keeps the names found so far under
 * <orphan>.
 */
#include <gtest/gtest.h>

#include "fs/ntfs/path.h"

namespace vl::fs::ntfs {
namespace {

// The sequence sits in the top 16 bits and the record number in the low 48: ref(40, 3) is
// 0x0003000000000028.
uint64_t ref(uint64_t record, uint16_t seq) { return (uint64_t{seq} << 48) | record; }

TEST(NtfsPath, ChainsToTheRootOrToAnOrphan) {
  DirectoryMap dirs;
  dirs[40] = {"docs", ref(5, 5), 3, true};
  dirs[41] = {"gone", ref(40, 3), 8, false};
  dirs[42] = {"live", ref(40, 3), 8, true};
  // Sequence 0 in a reference is accepted against the stored 1, so the walk really enters this
  // loop.
  dirs[50] = {"a", ref(51, 0), 1, true};
  dirs[51] = {"b", ref(50, 0), 1, true};
  dirs[60] = {"bad/name\x01", ref(5, 0), 1, true};
  struct Case {
    uint64_t parent;
    std::string path;
    bool root;
  };
  const std::vector<Case> cases = {
      {ref(40, 3), "docs/a.txt", true},
      {ref(5, 5), "a.txt", true},
      {ref(99, 1), "<orphan>/a.txt", false},
      {ref(41, 7), "docs/gone/a.txt", true},  // deleted: the sequence went up by one
      {ref(42, 7), "<orphan>/a.txt", false},           // in use: no match
      {ref(50, 0), "<orphan>/b/a/a.txt", false},       // a cycle
      {ref(60, 0), "bad_name_/a.txt", true},
  };
  for (const auto& c : cases) {
    const NtfsPath p = build_ntfs_path(dirs, "a.txt", c.parent);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.reached_root, c.root) << c.path;
  }
  EXPECT_EQ(build_ntfs_path(DirectoryMap{}, "x", ref(40, 0)).path, "<orphan>/x");
}

TEST(NtfsPath, DeepChainsStopAfter64Ancestors) {
  DirectoryMap dirs;
  for (uint64_t i = 0; i < 70; ++i) {
    std::string name = "d";
    name += std::to_string(i);
    dirs[100 + i] = {name, i == 0 ? 5 : 100 + i - 1, 1, true};
  }
  const NtfsPath p = build_ntfs_path(dirs, "f", 169);
  EXPECT_FALSE(p.reached_root);
  EXPECT_TRUE(p.path.starts_with("<orphan>/d"));
  // One slash follows <orphan> and one follows each of the 64 names d6 to d69, which makes 65.
  EXPECT_EQ(std::count(p.path.begin(), p.path.end(), '/'), 65);
}

}  // namespace
}  // namespace vl::fs::ntfs
