/*
 * Checks the block cache over in-memory sources whose every byte follows from its offset, so
 * expected data needs no second copy. Most tests hand the cache a source that counts reads, fails
 * on a range or stops early, and then judge caching by how many reads reach it. The last one has
 * eight threads share one cache and compares what they get with the same formula.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/cached.h"
#include "support/memory_source.h"

namespace vl::storage {
namespace {

using test::FaultySource;
using test::MemorySource;

// The product wraps modulo 2^64 and the low byte after the shift is kept: offset 1 gives
// 2654435761 >> 13 = 324027, whose low byte is 187.
uint8_t byte_at(uint64_t offset) { return static_cast<uint8_t>((offset * 2654435761u) >> 13); }

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = byte_at(i);
  return v;
}

// Counts the inner reads and remembers the last one.
class CountingSource : public MemorySource {
 public:
  using MemorySource::MemorySource;
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    reads.fetch_add(1);
    last_len.store(buf.size());
    return MemorySource::read_at(offset, buf);
  }
  // Mutable because read_at is const, and atomic so that concurrent reads could be counted too.
  mutable std::atomic<int> reads{0};
  mutable std::atomic<size_t> last_len{0};
};

constexpr uint64_t kMiB = 1024 * 1024;

TEST(CachedSourceTest, ReadsAtAndAcrossTheEnd) {
  auto inner = std::make_unique<CountingSource>(pattern(1000));
  // Taken before the move: the cache then owns the source, so this pointer is good only while the
  // cache lives.
  auto* counter = inner.get();
  CachedSource cache(std::move(inner), 256 * 1024);
  std::vector<uint8_t> buf(24);
  // Offset 1000 equals the length, so the answer is zero bytes without touching the source.
  EXPECT_EQ(cache.read_at(1000, buf).value(), 0u);
  EXPECT_EQ(counter->reads.load(), 0);
  ASSERT_EQ(cache.read_at(990, buf).value(), 10u);
  EXPECT_EQ(buf[0], byte_at(990));
  // One block of 1,000 bytes, loaded through a whole-sector buffer of 1,024.
  EXPECT_EQ(counter->reads.load(), 1);
  EXPECT_EQ(counter->last_len.load(), 1024u);
}

TEST(CachedSourceTest, StraddlingReadLoadsBothBlocksOnceThenHits) {
  auto inner = std::make_unique<CountingSource>(pattern(4 * kMiB));
  auto* counter = inner.get();
  CachedSource cache(std::move(inner), kMiB);
  std::vector<uint8_t> buf(4096);
  // The range lies 2,048 bytes to each side of the first block boundary, so blocks 0 and 1 are
  // loaded with one read each.
  ASSERT_EQ(cache.read_at(kMiB - 2048, buf).value(), 4096u);
  EXPECT_EQ(counter->reads.load(), 2);
  for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], byte_at(kMiB - 2048 + i));
  ASSERT_EQ(cache.read_at(kMiB - 2048, buf).value(), 4096u);
  EXPECT_EQ(counter->reads.load(), 2);
}

TEST(CachedSourceTest, EvictsFirstInFirstOutEvenWhenRecentlyRead) {
  auto inner = std::make_unique<CountingSource>(pattern(70 * 4096));
  auto* counter = inner.get();
  CachedSource cache(std::move(inner), 4096);
  std::vector<uint8_t> buf(16);
  for (uint64_t k = 0; k < 64; ++k) ASSERT_TRUE(cache.read_at(k * 4096, buf));
  ASSERT_TRUE(cache.read_at(0, buf));  // a hit: does not refresh block 0
  EXPECT_EQ(counter->reads.load(), 64);
  ASSERT_TRUE(cache.read_at(64 * 4096, buf));  // the 65th block evicts block 0
  // Reloading block 0 is the 66th read, after 64 to fill the cache and one for block 64. It evicts
  // block 1, now the oldest, which is why the next check uses block 2.
  ASSERT_TRUE(cache.read_at(0, buf));
  EXPECT_EQ(counter->reads.load(), 66);
  ASSERT_TRUE(cache.read_at(2 * 4096, buf));  // still cached
  EXPECT_EQ(counter->reads.load(), 66);
}

TEST(CachedSourceTest, FailedBlockIsRememberedAndReadAroundInSectors) {
  auto inner = std::make_unique<FaultySource>(pattern(2 * kMiB));
  inner->add_bad_range(kMiB + 5 * 512, kMiB + 6 * 512);  // sector 5 of block 1
  auto* faulty = inner.get();
  CachedSource cache(std::move(inner), kMiB);

  std::vector<uint8_t> buf(4096);
  // These 4,096 bytes are sectors 0 to 7 of the block, so even reading around the failed load
  // meets bad sector 5.
  auto covering = cache.read_at(kMiB, buf);
  ASSERT_FALSE(covering);
  EXPECT_EQ(covering.error().kind, ErrorKind::SourceReadError);

  std::vector<uint8_t> clear(512);
  ASSERT_EQ(cache.read_at(kMiB + 6 * 512 + 100, clear).value(), 512u);  // crosses into sector 7 only
  EXPECT_EQ(clear[0], byte_at(kMiB + 6 * 512 + 100));

  // Counted from here, after the failed block load, so the 16 single-sector requests must cost
  // exactly 16 inner reads, the failing one included.
  const size_t reads_before = faulty->reads();
  for (uint64_t s = 0; s < 16; ++s) {
    auto r = cache.read_at(kMiB + s * 512, clear);
    EXPECT_EQ(r.has_value(), s != 5) << "sector " << s;
  }
  // Only sector-sized reads from now on: the whole block is never loaded again.
  EXPECT_EQ(faulty->reads() - reads_before, 16u);

  // Other blocks still go through the cache.
  ASSERT_EQ(cache.read_at(0, buf).value(), 4096u);
  EXPECT_EQ(buf[100], byte_at(100));
}

TEST(CachedSourceTest, OneSectorBlocksReturnTheInnerErrorAtOnce) {
  auto inner = std::make_unique<FaultySource>(pattern(8192));
  inner->add_bad_range(512, 1024);
  CachedSource cache(std::move(inner), 512);
  std::vector<uint8_t> buf(512);
  auto r = cache.read_at(512, buf);
  ASSERT_FALSE(r);
  // A block of one sector leaves nothing smaller to retry, so the source's own error comes through
  // unchanged.
  EXPECT_EQ(r.error(), error_from_errno(5));
}

// An optical drive whose reads stop early inside a block.
class EndsEarlySource : public MemorySource {
 public:
  using MemorySource::MemorySource;
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset >= stop) return size_t{0};
    return MemorySource::read_at(offset, buf.first(std::min<uint64_t>(buf.size(), stop - offset)));
  }
  // Where data really ends, while len() still reports the full size; it has to be set before the
  // source moves into the cache.
  uint64_t stop = 0;
};

TEST(CachedSourceTest, ShortBlockIsCachedWithItsValidBytes) {
  auto inner = std::make_unique<EndsEarlySource>(pattern(65536), 2048);
  inner->stop = 10'000;
  CachedSource cache(std::move(inner), 65536);
  std::vector<uint8_t> buf(4096);
  // Of the 4,096 bytes asked for, only 10,000 - 8,192 = 1,808 are valid.
  ASSERT_EQ(cache.read_at(8192, buf).value(), 10'000u - 8192);
  EXPECT_EQ(buf[0], byte_at(8192));
  // Inside the reported length but past the valid bytes: a successful read of nothing, not an
  // error.
  EXPECT_EQ(cache.read_at(20'000, buf).value(), 0u);
}

TEST(CachedSourceTest, EightThreadsReadCorrectBytes) {
  // The odd 777 bytes leave a short last block after 160 full ones of 256 KiB.
  const uint64_t size = 40 * kMiB + 777;
  class FunctionSource : public BlockSource {
   public:
    explicit FunctionSource(uint64_t n) : n_(n) {}
    std::string description() const override { return "f"; }
    uint64_t len() const override { return n_; }
    Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
      if (offset >= n_) return size_t{0};
      const size_t n = std::min<uint64_t>(buf.size(), n_ - offset);
      for (size_t i = 0; i < n; ++i) buf[i] = byte_at(offset + i);
      return n;
    }

   private:
    uint64_t n_;
  };
  CachedSource cache(std::make_unique<FunctionSource>(size), 256 * 1024);
  // Threads only count mismatches; the single expectation runs after all of them have joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // A different seed for each thread gives each its own sequence, repeatable from run to run.
      uint64_t state = uint64_t{0x9E3779B97F4A7C15} * static_cast<uint64_t>(t + 1);
      std::vector<uint8_t> buf;
      for (int i = 0; i < 3000; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Half the threads hammer the same few blocks, the rest roam and force evictions.
        const uint64_t span = (t % 2 == 0) ? 2 * kMiB : size;
        // The low bits of this kind of generator repeat quickly, so they are shifted out. The
        // offset stays below the size, so each read has at least one byte to return.
        const uint64_t offset = (state >> 11) % span;
        // From 1 to 300,000 bytes: never empty, and at the longest enough to touch three blocks.
        buf.resize(1 + (state >> 40) % 300'000);
        auto got = cache.read_at(offset, buf);
        if (!got) {
          wrong.fetch_add(1);
          continue;
        }
        if (*got != std::min<uint64_t>(buf.size(), size - offset)) wrong.fetch_add(1);
        // Samples every 97th byte to keep the loop quick, and stops at the first mismatch so that
        // a bad read counts once here.
        for (size_t k = 0; k < *got; k += 97) {
          if (buf[k] != byte_at(offset + k)) {
            wrong.fetch_add(1);
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vl::storage
