/*
 * Checks a reader that gives bounded, windowed access to a byte source: its limits, the reads it
 * issues, its error count, cancellation, pattern search and table walks. Each test wraps an
 * in-memory source in a BoundedReader with a base offset and a limit, and offsets passed to the
 * reader count from that base. State stays in the reader between calls, namely the cached window,
 * the error count and the aborted flag, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "carving/reader.h"
#include "support/memory_source.h"

namespace vl::carving {
namespace {

// Records the offset and size of every read.
class LoggingSource final : public vl::test::MemorySource {
 public:
  using MemorySource::MemorySource;
  // Logs the request before passing it on, so a test sees the window the reader asked for and not
  // the few bytes its caller wanted.
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    log.emplace_back(offset, buf.size());
    return MemorySource::read_at(offset, buf);
  }
  // Mutable because read_at is const.
  mutable std::vector<std::pair<uint64_t, size_t>> log;
};

std::vector<uint8_t> counting_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  // Since 7 is odd, any 256 bytes in a row are all different, so a read that is off by a few bytes
  // shows up.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

TEST(BoundedReaderTest, LimitAndSizeBoundsOfReadBytes) {
  vl::test::MemorySource src(counting_bytes(10000));
  BoundedReader r(src, 100, 5000, CancelFlag());
  EXPECT_TRUE(r.read_bytes(4990, 10).has_value());
  EXPECT_FALSE(r.read_bytes(4991, 10).has_value());  // one past the limit, although the source has it
  EXPECT_EQ(r.read_bytes(20, 0), std::vector<uint8_t>{});
  EXPECT_EQ(r.read_u8(0), src.bytes()[100]);
  EXPECT_EQ(r.read_u16_be(0), (src.bytes()[100] << 8) | src.bytes()[101]);
  // The four bytes lie on both sides of reader offset 4096, a window boundary, so the value has to
  // be joined from two windows.
  EXPECT_EQ(r.read_u32_le(4094), uint32_t(src.bytes()[4194]) | (uint32_t(src.bytes()[4195]) << 8) |
                                     (uint32_t(src.bytes()[4196]) << 16) | (uint32_t(src.bytes()[4197]) << 24));
  // The end of this range wraps round to 2, so a plain check of offset plus length against the
  // limit would let it through.
  EXPECT_FALSE(r.read_bytes(UINT64_MAX - 2, 5).has_value());

  BoundedReader big(src, 0, UINT64_MAX, CancelFlag());
  EXPECT_FALSE(big.read_bytes(0, 0x4000001).has_value());
  BoundedReader none(src, 0, 0, CancelFlag());
  EXPECT_FALSE(none.read_u8(0).has_value());
  EXPECT_FALSE(none.window_at(0).has_value());
  // Requests refused for their bounds are not counted as read errors.
  EXPECT_EQ(r.read_error_count(), 0u);
}

TEST(BoundedReaderTest, WindowsAreSmallFirstThenLargeAndAligned) {
  LoggingSource src(counting_bytes(1 << 20));
  BoundedReader r(src, 1000, 600000, CancelFlag());
  ASSERT_TRUE(r.read_u8(5000).has_value());
  ASSERT_EQ(src.log.size(), 1u);
  // Windows are aligned to the reader's base and not to the source: offset 5000 falls in the
  // window at 4096, which is 5096 in the source.
  EXPECT_EQ(src.log[0], (std::pair<uint64_t, size_t>{1000 + 4096, 4096}));
  ASSERT_TRUE(r.read_u8(300000).has_value());
  EXPECT_EQ(src.log.back(), (std::pair<uint64_t, size_t>{1000 + 262144, 262144}));
  ASSERT_TRUE(r.read_u8(590000).has_value());  // the last window is cut to the limit
  EXPECT_EQ(src.log.back(), (std::pair<uint64_t, size_t>{1000 + 524288, 600000 - 524288}));
  auto w = r.window_at(599999);
  ASSERT_TRUE(w.has_value());
  // The span runs from the asked offset to the end of the window, here just the last byte before
  // the limit.
  EXPECT_EQ(w->size(), 1u);
}

TEST(BoundedReaderTest, FailedReadsAreCountedAndRetried) {
  vl::test::FaultySource src(counting_bytes(600000));
  src.add_bad_range(300000, 300001);
  BoundedReader r(src, 0, 600000, CancelFlag());
  // Offset 300010 is itself readable, but its window also covers the bad byte at 300000, and the
  // window fails as a whole.
  EXPECT_FALSE(r.read_u8(300010).has_value());
  EXPECT_EQ(r.read_error_count(), 1u);
  EXPECT_FALSE(r.read_u8(300010).has_value());  // read again, fails again
  EXPECT_EQ(r.read_error_count(), 2u);
  EXPECT_TRUE(r.read_u8(100).has_value());
  EXPECT_FALSE(r.is_aborted());

  // A short source reads as unavailable beyond its end, without an error.
  vl::test::MemorySource shorter(counting_bytes(100));
  BoundedReader s(shorter, 0, 1000, CancelFlag());
  EXPECT_FALSE(s.read_bytes(90, 20).has_value());
  EXPECT_EQ(s.read_error_count(), 0u);
}

TEST(BoundedReaderTest, CancellationIsSeenOnlyAtARefill) {
  vl::test::MemorySource src(counting_bytes(100000));
  CancelFlag cancel;
  BoundedReader r(src, 0, 100000, cancel);
  ASSERT_TRUE(r.read_u8(10).has_value());
  cancel.cancel();
  EXPECT_TRUE(r.read_u8(20).has_value());  // still cached
  EXPECT_FALSE(r.is_aborted());
  EXPECT_FALSE(r.read_u8(50000).has_value());
  EXPECT_TRUE(r.is_aborted());
  // Offset 20 was served from the cache a moment ago, but once aborted the reader refuses even
  // that.
  EXPECT_FALSE(r.read_u8(20).has_value());  // aborted for good
}

TEST(BoundedReaderTest, FindBytes) {
  auto bytes = std::vector<uint8_t>(300000, 0);
  const uint8_t pat[] = {0xAB, 0xCD, 0xEF};
  bytes[4095] = 0xAB;  // a first byte alone
  // One pattern byte is in the first 262144 bytes and two are after them, so the search must carry
  // a partial match over the boundary.
  std::copy(std::begin(pat), std::end(pat), bytes.begin() + 262143);  // straddles two windows
  vl::test::MemorySource src(bytes);
  BoundedReader r(src, 0, 300000, CancelFlag());
  EXPECT_EQ(r.find_bytes(pat, 0, 300000), 262143u);
  EXPECT_EQ(r.find_bytes(pat, 0, 262146), 262143u);              // ends exactly at `to`
  EXPECT_FALSE(r.find_bytes(pat, 0, 262145).has_value());       // would end one past it
  EXPECT_FALSE(r.find_bytes(pat, 262144, 300000).has_value());
  EXPECT_FALSE(r.find_bytes({}, 0, 300000).has_value());
  BoundedReader limited(src, 0, 262145, CancelFlag());
  // The reader's limit cuts the search range too: the pattern ends at 262146, one byte past it.
  EXPECT_FALSE(limited.find_bytes(pat, 0, 300000).has_value());
}

TEST(BoundedReaderTest, TableWalkers) {
  std::vector<uint8_t> bytes(600000, 0);
  // Big-endian u16 byte counts from an odd position across the 262,144 boundary.
  const uint64_t at = 262144 - 101;
  for (uint64_t i = 0; i < 100; ++i) {
    bytes[at + 2 * i] = static_cast<uint8_t>(i >> 8);
    bytes[at + 2 * i + 1] = static_cast<uint8_t>(i);
  }
  vl::test::MemorySource src(bytes);
  uint64_t total = 0;
  bool over = false;
  BoundedReader r(src, 0, 600000, CancelFlag());
  // Uses up the small first window, so that the walk refills with large ones.
  ASSERT_TRUE(r.read_u8(0).has_value());
  EXPECT_TRUE(r.sum_byte_counts(at, 200, 2, 45, over, total));
  EXPECT_EQ(total, 99u * 100 / 2);
  // The bound is 98, and only the last count, 99, is above it.
  EXPECT_TRUE(over);  // counts above 2 * 45 + 8
  bool over2 = false;
  uint64_t total2 = 0;
  EXPECT_FALSE(r.sum_byte_counts(599990, 20, 4, 1, over2, total2));  // runs past the limit

  // VHDX: with chunk ratio 3 every fourth entry is a sector-bitmap entry.
  std::vector<uint8_t> bat(8 * 8, 0);
  auto put = [&](size_t i, uint64_t v) {
    for (size_t k = 0; k < 8; ++k) bat[i * 8 + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  put(0, (3ull << 20) | 6);   // payload at 3 MiB
  put(3, (50ull << 20) | 7);  // 4th: a bitmap entry with state 7 does not count
  put(7, (9ull << 20) | 6);   // 8th: a bitmap entry, ends at 10 MiB
  put(4, (5ull << 20) | 1);   // payload with state 1 does not count
  vl::test::MemorySource bsrc(bat);
  BoundedReader br(bsrc, 0, bat.size(), CancelFlag());
  uint64_t counter = 0;
  uint64_t max_end = 0;
  EXPECT_TRUE(br.max_vhdx_bat_end(0, bat.size(), counter, 3, 2ull << 20, max_end));
  EXPECT_EQ(counter, 8u);
  // The payload entry ends at 3 + 2 = 5 MiB. A bitmap entry takes 1 MiB whatever the block size,
  // so the last one gives 9 + 1 = 10 and not 11.
  EXPECT_EQ(max_end, 10ull << 20);

  std::vector<uint8_t> vhd{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 5, 0, 0, 1, 0};
  vl::test::MemorySource vsrc(vhd);
  BoundedReader vr(vsrc, 0, vhd.size(), CancelFlag());
  bool found = false;
  uint32_t max = 0;
  EXPECT_TRUE(vr.max_vhd_bat_entry(0, 12, found, max));
  EXPECT_TRUE(found);
  // Entries are big-endian, so 00 00 01 00 is 256; the FFFFFFFF entry marks an unused block and
  // must be skipped, or it would be the maximum.
  EXPECT_EQ(max, 256u);
  std::vector<uint32_t> grains;
  std::vector<uint8_t> gt{0, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0};
  vl::test::MemorySource gsrc(gt);
  BoundedReader gr(gsrc, 0, gt.size(), CancelFlag());
  EXPECT_TRUE(gr.collect_grain_entries(0, 12, grains));
  // The little-endian entries are 0, 1 and 7; the first two are left out of the list.
  EXPECT_EQ(grains, std::vector<uint32_t>{7});
}

}  // namespace
}  // namespace vl::carving
