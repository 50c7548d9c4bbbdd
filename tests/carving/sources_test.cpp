/*
 * Checks the sources that present a buffer, or scattered pieces of another source, as one readable
 * range, and the head hash computed over them. A mapped source turns a joined-file offset into an
 * offset of the inner source run by run, so a read may come back short; zero bytes mean the end or
 * a gap. The hash test builds on the same mapping and adds a read failure below it.
 */
#include <gtest/gtest.h>

#include "carving/hit.h"
#include "carving/sources.h"
#include "support/memory_source.h"

namespace vl::carving {
namespace {

TEST(SliceSourceTest, ReadsWithinTheBuffer) {
  std::vector<uint8_t> bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  SliceSource s(bytes);
  std::vector<uint8_t> buf(4);
  // Only bytes 8 and 9 are left, so a buffer of four gets a short read and no error.
  EXPECT_EQ(s.read_at(8, buf).value(), 2u);
  EXPECT_EQ(buf[0], 8);
  EXPECT_EQ(s.read_at(10, buf).value(), 0u);
  EXPECT_FALSE(s.is_empty());
  EXPECT_EQ(s.sector_size(), 512u);
  EXPECT_EQ(s.description(), "slice");
  SliceSource empty(std::span<const uint8_t>{});
  EXPECT_TRUE(empty.is_empty());
  EXPECT_EQ(empty.read_at(0, buf).value(), 0u);
}

TEST(ExtentMappedSourceTest, ReadsRunByRunAndGapsAsEnd) {
  std::vector<uint8_t> bytes(6000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 251);
  vl::test::MemorySource inner(bytes, 4096, "disk-7");
  // Each run is joined-file offset, inner offset, length: file bytes 0 to 99 come from 1000 to
  // 1099, and 100 to 149 from 5000 to 5049. A read at 90 thus starts at 1090 and gets 10 bytes.
  ExtentMappedSource m({{0, 1000, 100}, {100, 5000, 50}}, inner, 150);
  std::vector<uint8_t> buf(20);
  ASSERT_EQ(m.read_at(90, buf).value(), 10u);  // never across a run's end
  EXPECT_EQ(buf[0], bytes[1090]);
  EXPECT_EQ(buf[9], bytes[1099]);
  ASSERT_EQ(m.read_at(100, buf).value(), 20u);
  EXPECT_EQ(buf[0], bytes[5000]);
  EXPECT_EQ(m.read_at(150, buf).value(), 0u);
  EXPECT_EQ(m.description(), "disk-7");
  EXPECT_EQ(m.sector_size(), 512u);

  ExtentMappedSource gap({{0, 1000, 100}, {120, 5000, 50}}, inner, 170);
  // Offset 110 lies between the first run's end at 100 and the next run's start at 120, and reads
  // as zero bytes although the length is 170.
  EXPECT_EQ(gap.read_at(110, buf).value(), 0u);

  // Built from extents: cut to the inner source's end, empty pieces left out.
  const Extent extents[] = {{5990, 100, false}, {7000, 10, false}, {0, 5, false}};
  auto built = ExtentMappedSource::from_extents(extents, inner);
  // The first extent is cut from 100 to 10 bytes at 6000, the second starts past the end and is
  // dropped, and the third follows at joined offset 10.
  EXPECT_EQ(built.runs(), (std::vector<MappedRun>{{0, 5990, 10}, {10, 0, 5}}));
  EXPECT_EQ(built.len(), 15u);
}

// A reassembled file whose head cannot be read gets no hash (not the hash of a part).
TEST(HeadHashTest, AbsentWhenTheHeadCannotBeReadWhole) {
  std::vector<uint8_t> bytes(20000, 0x5A);
  vl::test::FaultySource inner(bytes);
  const Extent extents[] = {{0, 3000, false}, {10000, 5000, false}};
  auto mapped = ExtentMappedSource::from_extents(extents, inner);
  auto good = head_hash_of(mapped, 8000);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, sha256_hex(std::vector<uint8_t>(4096, 0x5A)));
  EXPECT_EQ(head_hash_of(mapped, 10), sha256_hex(std::vector<uint8_t>(10, 0x5A)));
  // The second extent starts at joined offset 3000, so inner offset 10500 is joined offset 3500,
  // which is below 4096.
  inner.add_bad_range(10500, 10600);  // inside the first 4096 bytes of the joined file
  EXPECT_FALSE(head_hash_of(mapped, 8000).has_value());
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace vl::carving
