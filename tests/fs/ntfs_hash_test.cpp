/*
 * Feeds the same 20,000 keys to FlatU64Set and std::set and requires equal insert results, sizes
 * and membership, with the ordered set as the reference.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "fs/ntfs/hash.h"

namespace vl::fs::ntfs {
namespace {

TEST(NtfsFlatSet, AgreesWithAnOrderedSetThroughGrowth) {
  FlatU64Set flat;
  std::set<uint64_t> ref;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t k = (i % 7 == 0) ? static_cast<uint64_t>(i % 50) : rng();  // repeats, and the key 0
    EXPECT_EQ(flat.insert(k), ref.insert(k).second);
  }
  EXPECT_EQ(flat.size(), ref.size());
  for (uint64_t k : ref) EXPECT_TRUE(flat.contains(k));
  for (int i = 0; i < 1000; ++i) {
    // The generator runs on, so nearly all of these probes are absent keys.
    const uint64_t k = rng();
    EXPECT_EQ(flat.contains(k), ref.count(k) == 1);
  }
}

}  // namespace
}  // namespace vl::fs::ntfs
