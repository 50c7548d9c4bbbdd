#include <gtest/gtest.h>

#include <numeric>
#include <span>

#include "engine/extent_copy.h"
#include "storage/cached.h"
#include "support/memory_source.h"

namespace vl::engine {
namespace {

using test::FaultySource;
using test::MemorySource;

constexpr uint64_t kMiB = 1024 * 1024;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + i / 977) | 1);  // never 0
  return v;
}

// Records the size of every write; fails from the given call on (1-based, 0 = never).
class RecordingWriter : public ByteWriter {
 public:
  explicit RecordingWriter(size_t fail_at = 0) : fail_at_(fail_at) {}
  Status write_all(std::span<const uint8_t> data) override {
    ++calls;
    if (fail_at_ != 0 && calls >= fail_at_) return fail(ErrorKind::DestinationInvalid, "No space left on device");
    sizes.push_back(data.size());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  size_t calls = 0;
  std::vector<size_t> sizes;
  std::vector<uint8_t> bytes;

 private:
  size_t fail_at_;
};

RecoveryCandidate with_extents(std::vector<Extent> extents, std::optional<uint64_t> estimate) {
  RecoveryCandidate c;
  c.source_extents = std::move(extents);
  c.size_estimate = estimate;
  return c;
}

TEST(ReadExactAtTest, BoundsShortReadsAndPartialReads) {
  MemorySource src(pattern(100));
  std::vector<uint8_t> buf(16);
  auto past = read_exact_at(src, 90, buf);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), DomainError(ErrorKind::SourceReadError, "read past end: 106 > 100"));
  EXPECT_TRUE(read_exact_at(src, 90, std::span(buf).first(10)));
  EXPECT_TRUE(read_exact_at(src, 100, std::span(buf).first(0)));
  auto overflow = read_exact_at(src, UINT64_MAX - 3, buf);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message, "offset overflow");

  src.set_max_chunk(1);  // one byte per call still fills the buffer
  ASSERT_TRUE(read_exact_at(src, 40, buf));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), src.bytes().begin() + 40));
}

TEST(ReadExactAtTest, ZeroInsideTheSourceIsShortRead) {
  // Claims 100 bytes but holds only 50: read_at returns 0 at offset 50.
  class Lying : public MemorySource {
   public:
    using MemorySource::MemorySource;
    uint64_t len() const override { return 100; }
  } src(pattern(50));
  std::vector<uint8_t> buf(20);
  auto r = read_exact_at(src, 40, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DomainError(ErrorKind::SourceReadError, "short read"));
}

TEST(CopyExtentsTest, InlineDataHonoursEstimateAndIgnoresCancel) {
  MemorySource src({});
  CancelFlag cancel;
  cancel.cancel();
  RecoveryCandidate c;
  c.inline_data = pattern(10);
  c.size_estimate = 4;
  RecordingWriter w;
  EXPECT_EQ(copy_extents_to_writer(src, c, w, cancel), 4u);
  EXPECT_EQ(w.bytes, std::vector<uint8_t>(c.inline_data->begin(), c.inline_data->begin() + 4));

  c.size_estimate.reset();
  RecordingWriter w2;
  auto t = copy_extents_tolerant(src, c, w2, cancel, 512);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (TolerantCopyResult{10, 0}));
  EXPECT_EQ(w2.sizes, std::vector<size_t>{10});
}

TEST(CopyExtentsTest, LimitAndPieces) {
  FaultySource src(pattern(5 * kMiB));
  CancelFlag cancel;
  struct Case {
    std::vector<Extent> extents;
    std::optional<uint64_t> estimate;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      // 3 MiB + 1 MiB capped at 3.5 MiB: three full pieces, then half a piece.
      {{{0, 3 * kMiB, false}, {4 * kMiB, kMiB, false}}, 3 * kMiB + kMiB / 2, {kMiB, kMiB, kMiB, kMiB / 2}},
      // The extents hold less than the estimate: nothing is added.
      {{{kMiB, kMiB, false}, {100, kMiB, false}}, 5 * kMiB, {kMiB, kMiB}},
      // No extents, no inline data: nothing at all.
      {{}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    RecoveryCandidate cand = with_extents(c.extents, c.estimate);
    RecordingWriter plain, tolerant;
    auto n = copy_extents_to_writer(src, cand, plain, cancel);
    auto t = copy_extents_tolerant(src, cand, tolerant, cancel, 512);
    ASSERT_TRUE(n && t);
    const uint64_t total = std::accumulate(c.pieces.begin(), c.pieces.end(), uint64_t{0});
    EXPECT_EQ(*n, total);
    EXPECT_EQ(*t, (TolerantCopyResult{total, 0}));
    EXPECT_EQ(plain.sizes, c.pieces);
    EXPECT_EQ(plain.bytes, tolerant.bytes);
    // The bytes are the extents' bytes in order.
    std::vector<uint8_t> expect;
    uint64_t left = total;
    for (const Extent& e : c.extents) {
      const uint64_t take = std::min(left, e.length);
      const auto piece = std::span(src.bytes()).subspan(e.source_offset, take);
      expect.insert(expect.end(), piece.begin(), piece.end());
      left -= take;
    }
    EXPECT_EQ(plain.bytes, expect);
  }
}

// A copy through the block cache every opened source has reads the sectors that hold the
// file's bytes, once, and not the cache's whole blocks around them; the bytes are the file's
// wherever its extents start and end (the source ends inside a sector here).
TEST(CopyExtentsTest, ReadsOnlyTheSectorsOfTheFileThroughTheCache) {
  MemorySource mem(pattern(2 * kMiB + 300));
  std::atomic<uint64_t> asked{0};
  storage::CachedSource src(std::make_unique<test::ByteCounter>(mem, asked), 256 * 1024);
  struct Case {
    std::vector<Extent> extents;
    std::optional<uint64_t> estimate;
    uint64_t sectors_read;  // bytes of the whole sectors holding what is copied
  };
  const Case cases[] = {
      {{{5000, 4096, false}}, 23, 512},                             // a short file inside one sector
      {{{1000, 3000, false}}, std::nullopt, 3584},                  // from inside one sector to inside another
      {{{8192, 4096, false}, {65536, 4096, false}}, 6000, 6144},    // two extents, the second cut short
      {{{2 * kMiB - 700, 1000, false}}, std::nullopt, 1024 + 300},  // to the source's end inside a sector
      // Pieces not on sectors: the sector two pieces share is read for each.
      {{{512 * 1024 - 100, kMiB + 200, false}}, std::nullopt, kMiB + 1536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "first extent at " << c.extents.front().source_offset);
    for (const bool tolerant : {false, true}) {
      RecordingWriter w;
      asked = 0;
      const RecoveryCandidate cand = with_extents(c.extents, c.estimate);
      const uint64_t n = tolerant ? copy_extents_tolerant(src, cand, w, CancelFlag(), 512).value().bytes_written
                                  : copy_extents_to_writer(src, cand, w, CancelFlag()).value();
      std::vector<uint8_t> expect;
      uint64_t left = c.estimate.value_or(UINT64_MAX);
      for (const Extent& e : c.extents) {
        const uint64_t take = std::min({left, e.length, mem.len() - e.source_offset});
        const auto piece = std::span(mem.bytes()).subspan(e.source_offset, take);
        expect.insert(expect.end(), piece.begin(), piece.end());
        left -= take;
      }
      EXPECT_EQ(n, expect.size());
      EXPECT_EQ(w.bytes, expect);
      EXPECT_EQ(asked.load(), c.sectors_read);
    }
  }
}

// Over a container that decodes whole chunks the copy reads through the cache, which keeps
// them decoded for the files beside: two small files in one block load it once.
TEST(CopyExtentsTest, ReadsAContainerThroughTheCache) {
  MemorySource mem(pattern(kMiB));
  std::atomic<uint64_t> asked{0};
  storage::CachedSource src(std::make_unique<test::ByteCounter>(mem, asked), 256 * 1024, false);
  for (const uint64_t at : {uint64_t{5000}, uint64_t{9000}}) {
    RecordingWriter w;
    ASSERT_TRUE(copy_extents_to_writer(src, with_extents({{at, 100, false}}, std::nullopt), w, CancelFlag()));
    EXPECT_EQ(w.bytes, std::vector<uint8_t>(mem.bytes().begin() + static_cast<std::ptrdiff_t>(at),
                                            mem.bytes().begin() + static_cast<std::ptrdiff_t>(at + 100)));
  }
  EXPECT_EQ(asked.load(), 256u * 1024);
}

TEST(CopyExtentsTest, SparseExtentIsZerosWithoutReading) {
  FaultySource src(pattern(4096));
  src.add_bad_range(0, 4096);
  RecordingWriter w;
  auto n = copy_extents_to_writer(src, with_extents({{0, kMiB + kMiB / 2, true}}, std::nullopt), w, CancelFlag());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1'572'864u);
  EXPECT_EQ(src.reads(), 0u);
  EXPECT_EQ(w.bytes, std::vector<uint8_t>(1'572'864, 0));
}

TEST(CopyExtentsTest, PlainCopyStopsAtReadErrorAndCancel) {
  FaultySource src(pattern(3 * kMiB));
  src.add_bad_range(kMiB + 10, kMiB + 11);
  RecordingWriter w;
  auto n = copy_extents_to_writer(src, with_extents({{0, 3 * kMiB, false}}, std::nullopt), w, CancelFlag());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), error_from_errno(5));
  EXPECT_EQ(w.sizes, std::vector<size_t>{kMiB});

  CancelFlag cancel;
  cancel.cancel();
  RecordingWriter w2;
  auto c = copy_extents_tolerant(src, with_extents({{0, 100, false}}, std::nullopt), w2, cancel, 512);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), DomainError(ErrorKind::CancelledByUser, "operation cancelled"));
  EXPECT_TRUE(w2.bytes.empty());
}

TEST(CopyExtentsTest, WriterFailureIsDestinationInvalidAfterFirstPiece) {
  MemorySource src(pattern(2 * kMiB));
  RecordingWriter w(2);
  auto n = copy_extents_to_writer(src, with_extents({{0, 2 * kMiB, false}}, std::nullopt), w, CancelFlag());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), DomainError(ErrorKind::DestinationInvalid, "No space left on device"));
  EXPECT_EQ(w.bytes.size(), kMiB);
}

// The piece [1000, 1000 + 1 MiB) holds one unreadable byte; the retry reads it again in
// parts ending on unit boundaries, and exactly the part holding the bad byte becomes zeros.
TEST(CopyExtentsTest, TolerantCopyZeroFillsOnlyTheFailingPart) {
  struct Case {
    uint32_t sector_size;
    uint64_t bad;         // the unreadable byte
    uint64_t zero_start;  // the zero-filled part
    uint64_t zero_end;
  };
  const Case cases[] = {
      {512, 1000, 1000, 1024},  // the first part runs only up to the first boundary
      {512, 3000, 2560, 3072},
      {4096, 5000, 4096, 8192},
      {0, 3000, 2560, 3072},    // below 512: 512-byte parts
      {100, 3000, 2560, 3072},
      {512, 1000 + kMiB - 1, 1'049'088, 1000 + kMiB},  // the last part stops at the piece's end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sector " << c.sector_size << " bad " << c.bad);
    FaultySource src(pattern(2 * kMiB));
    src.add_bad_range(c.bad, c.bad + 1);
    RecordingWriter w;
    auto t = copy_extents_tolerant(src, with_extents({{1000, kMiB, false}}, std::nullopt), w, CancelFlag(),
                                   c.sector_size);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, (TolerantCopyResult{kMiB, c.zero_end - c.zero_start}));
    ASSERT_EQ(w.bytes.size(), kMiB);
    for (uint64_t i = 0; i < kMiB; ++i) {
      const uint64_t pos = 1000 + i;
      const bool zero = pos >= c.zero_start && pos < c.zero_end;
      if (w.bytes[i] != (zero ? 0 : src.bytes()[pos])) {
        ADD_FAILURE() << "byte at source offset " << pos;
        break;
      }
    }
  }
}

TEST(CopyExtentsTest, ExtentPastTwoToTheSixtyFour) {
  MemorySource src(pattern(4096));
  auto cand = with_extents({{UINT64_MAX - 100, 1000, false}}, std::nullopt);
  RecordingWriter plain, tolerant;
  auto n = copy_extents_to_writer(src, cand, plain, CancelFlag());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "offset overflow");
  auto t = copy_extents_tolerant(src, cand, tolerant, CancelFlag(), 512);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (TolerantCopyResult{1000, 1000}));
  EXPECT_EQ(tolerant.bytes, std::vector<uint8_t>(1000, 0));
}

}  // namespace
}  // namespace vl::engine
