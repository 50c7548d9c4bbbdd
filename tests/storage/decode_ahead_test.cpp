// Compressed clusters decoded ahead of a sequential reader: the bytes, the errors and the
// reads that jump around are those of a reader that decodes each cluster when asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "storage/container_bytes.h"
#include "storage/decode_ahead.h"
#include "storage/formats.h"
#include "storage/vmdk_sparse.h"
#include "support/container_fixtures.h"
#include "support/memory_source.h"

namespace vl::storage {
namespace {

using test::MemorySource;

constexpr uint64_t kCluster = 65'536;
// A cluster of the fixture's compressible text (7 clusters of it from 4 MiB on).
constexpr uint64_t kDamagedCluster = 66;

// One compressed container opened over bytes held in memory, read through its reader.
struct Opened {
  std::shared_ptr<void> keep;
  std::function<Status(uint64_t, std::span<uint8_t>)> read;
};

Opened open_qcow2_bytes(std::vector<uint8_t> bytes) {
  auto src = open_qcow2(std::make_unique<MemorySource>(std::move(bytes)), platform::Executor::process());
  if (!src) {
    ADD_FAILURE() << src.error().message;
    return {};
  }
  std::shared_ptr<BlockSource> shared = std::move(*src);
  return {shared, [shared](uint64_t at, std::span<uint8_t> out) { return read_exact_at(*shared, at, out); }};
}

Opened open_stream_vmdk_bytes(std::vector<uint8_t> bytes) {
  auto extent = read_vmdk_sparse_header(std::make_unique<MemorySource>(std::move(bytes)), platform::Executor::process());
  if (!extent) {
    ADD_FAILURE() << extent.error().message;
    return {};
  }
  std::shared_ptr<VmdkSparseExtent> shared = std::move(*extent);
  return {shared, [shared](uint64_t at, std::span<uint8_t> out) { return read_vmdk_grains(*shared, at, out); }};
}

// Makes the compressed data of cluster kDamagedCluster start with a DEFLATE block of the
// reserved type, which no inflater accepts.
void damage_qcow2(std::vector<uint8_t>& b) {
  const uint32_t bits = bytes::be32(&b[20]);
  ASSERT_EQ(uint64_t{1} << bits, kCluster);
  const uint64_t l2 = bytes::be64(&b[bytes::be64(&b[40])]) & 0x00FF'FFFF'FFFF'FE00ULL;
  const uint64_t entry = bytes::be64(&b[l2 + 8 * kDamagedCluster]);
  ASSERT_NE(entry & (1ULL << 62), 0u) << "the text cluster is stored compressed";
  b[entry & ((1ULL << (62 - (bits - 8))) - 1)] = 0xFF;
}

// The same for the grain of a stream-optimized extent: its marker (LBA, size) is followed by
// the zlib header and then the first DEFLATE block.
void damage_stream_vmdk(std::vector<uint8_t>& b) {
  for (size_t at = 0; at + 512 <= b.size(); at += 512) {
    if (bytes::le64(&b[at]) == kDamagedCluster * (kCluster / 512) && bytes::le32(&b[at + 8]) != 0 &&
        b[at + 12] == 0x78) {
      b[at + 14] = 0xFF;
      return;
    }
  }
  FAIL() << "no grain marker for the damaged grain";
}

struct Variant {
  const char* name;
  const char* file;
  Opened (*open)(std::vector<uint8_t>);
  void (*damage)(std::vector<uint8_t>&);
};

const Variant kVariants[] = {
    {"qcow2 v3, 64 KiB clusters", "qcow2/compat1.1-cs65536-compressed.qcow2", open_qcow2_bytes, damage_qcow2},
    {"qcow2 v2, 64 KiB clusters", "qcow2/compat0.10-cs65536-compressed.qcow2", open_qcow2_bytes, damage_qcow2},
    {"vmdk streamOptimized", "vmdk/streamOptimized/disk.vmdk", open_stream_vmdk_bytes, damage_stream_vmdk},
};

TEST(DecodeAheadReadTest, DamagedClusterFailsWhereTheSerialReaderFails) {
  VL_REQUIRE_CONTAINER_FIXTURES(dir);
  const auto raw = test::read_file_bytes(dir / "raw.img");
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    auto bytes = test::read_file_bytes(dir / v.file);
    v.damage(bytes);
    if (HasFatalFailure()) return;
    for (const size_t chunk : {size_t{262'144}, size_t{100'003}}) {
      SCOPED_TRACE(chunk);
      const Opened seq = v.open(bytes);
      ASSERT_TRUE(seq.read);
      std::vector<uint8_t> buf(chunk);
      uint64_t failed_at = ~0ULL;
      std::optional<DomainError> seq_error;
      for (uint64_t at = 0; at < raw.size(); at += chunk) {
        const auto piece = std::span(buf).first(std::min<uint64_t>(chunk, raw.size() - at));
        auto st = seq.read(at, piece);
        if (!st) {
          if (!seq_error) failed_at = at, seq_error = st.error();
          continue;  // a reader goes on past a damaged cluster
        }
        ASSERT_TRUE(std::equal(piece.begin(), piece.end(), raw.begin() + static_cast<ptrdiff_t>(at)))
            << "at " << at;
      }
      ASSERT_TRUE(seq_error.has_value()) << "the damaged cluster went unnoticed";
      // The first piece that touches the damaged cluster.
      EXPECT_LT(failed_at, (kDamagedCluster + 1) * kCluster);
      EXPECT_GT(failed_at + chunk, kDamagedCluster * kCluster);

      // A fresh reader asked for that piece alone, and the first reader asked again.
      const Opened alone = v.open(bytes);
      const auto piece = std::span(buf).first(std::min<uint64_t>(chunk, raw.size() - failed_at));
      auto st = alone.read(failed_at, piece);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), *seq_error);
      st = seq.read(failed_at, piece);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), *seq_error);
    }
  }
}

// Reads that run on, overlap, go back, skip ahead past the decoded window, alternate between
// two places or cut clusters into odd pieces all return the disk's bytes.
TEST(DecodeAheadReadTest, ReadsThatJumpAroundStayCorrect) {
  VL_REQUIRE_CONTAINER_FIXTURES(dir);
  const auto raw = test::read_file_bytes(dir / "raw.img");
  const uint64_t size = raw.size();
  struct Step {
    uint64_t at;
    uint64_t n;
  };
  std::vector<Step> steps;
  for (uint64_t at = 0; at < 1 << 20; at += 262'144) steps.push_back({at, 262'144});
  steps.push_back({4 << 20, 100'000});
  steps.push_back({(4 << 20) + 100'000, 100'000});
  steps.push_back({(4 << 20) + 200'000, 100'000});
  for (uint64_t at = 512 << 10; at < 2 << 20; at += 70'000) steps.push_back({at, 70'000});
  for (uint64_t i = 0; i < 12; ++i) {  // two streams taking turns
    steps.push_back({(3 << 20) + i * 65'536, 65'536});
    steps.push_back({(4 << 20) + 1000 + i * 65'536, 65'536});
  }
  for (uint64_t at = (4 << 20) - 5000; at < (4 << 20) + 300'000; at += 777) steps.push_back({at, 777});
  // Chunks read with an overlap, as a carving pass reads them.
  for (uint64_t at = 0; at + 300'000 <= size; at += 262'144) steps.push_back({at, 300'000});
  steps.push_back({size - 300'000, 300'000});
  steps.push_back({0, size});
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    const Opened o = v.open(test::read_file_bytes(dir / v.file));
    ASSERT_TRUE(o.read);
    for (const Step& s : steps) {
      std::vector<uint8_t> buf(s.n);
      ASSERT_TRUE(o.read(s.at, buf)) << "at " << s.at;
      ASSERT_TRUE(std::equal(buf.begin(), buf.end(), raw.begin() + static_cast<ptrdiff_t>(s.at)))
          << "at " << s.at << " length " << s.n;
    }
  }
}

DecodeAhead::Bytes bytes_of(uint8_t value) { return std::make_shared<const std::vector<uint8_t>>(4, value); }

TEST(DecodeAheadTest, WindowIsBoundedAndFailuresAreNotKept) {
  // Declared before the decoder, so that it outlives the workers the decoder joins on
  // destruction: a decode still waiting on it at the end must not read a dead variable.
  std::atomic<bool> go{false};
  DecodeAhead ahead(kDecodeAheadWindowBytes / 4, platform::Executor::process());
  ASSERT_EQ(ahead.window_units(), 4u);
  const uint64_t unit = kDecodeAheadWindowBytes / 4;
  EXPECT_FALSE(ahead.note_read(0, unit)) << "a first read is not a run yet";
  EXPECT_FALSE(ahead.note_read(unit, unit)) << "a run shorter than two units";
  EXPECT_TRUE(ahead.note_read(2 * unit, 10));
  EXPECT_TRUE(ahead.note_read(2 * unit + 10, 10));
  EXPECT_FALSE(ahead.note_read(5 * unit, 3 * unit)) << "a jump starts a new run";
  EXPECT_TRUE(ahead.note_read(8 * unit, 10));
  EXPECT_FALSE(ahead.note_read(8 * unit + 5, 10)) << "a read that goes back starts a new run";
  EXPECT_FALSE(ahead.note_read(0, 10)) << "a jump back starts a new run";

  // The decoders wait until the window has been seen full.
  EXPECT_EQ(ahead.begin_schedule(0), 0u);
  for (uint64_t k = 0; k < 4; ++k) {
    EXPECT_TRUE(ahead.submit(k, 100 + k, [&go, k]() -> Result<DecodeAhead::Bytes> {
      while (!go) std::this_thread::yield();
      if (k == 2) return fail(ErrorKind::InvalidData, "bad");
      return bytes_of(static_cast<uint8_t>(k));
    }));
  }
  EXPECT_FALSE(ahead.submit(4, 104, [] { return Result<DecodeAhead::Bytes>(bytes_of(4)); })) << "window full";
  go = true;
  ahead.end_schedule(4);
  EXPECT_EQ(ahead.begin_schedule(1), 4u) << "submitting resumes after the last unit submitted";
  ahead.end_schedule(4);
  // Unit 0 lies behind the reader now and was dropped; the others are handed out once,
  // or not at all when their decoding failed or they were stored elsewhere.
  EXPECT_EQ(ahead.take(0, 100), nullptr);
  EXPECT_EQ(ahead.take(3, 999), nullptr) << "another location";
  EXPECT_EQ(ahead.take(3, 103), nullptr) << "handed out at most once";
  EXPECT_EQ(ahead.take(2, 102), nullptr) << "a failed decoding is left to the reader";
  // A unit a worker has started is waited for; one no worker has started yet is left to
  // the reader: either way take() answers.
  const auto one = ahead.take(1, 101);
  if (one) {
    EXPECT_EQ(*one, std::vector<uint8_t>(4, 1));
  }
  EXPECT_EQ(ahead.take(1, 101), nullptr);
}

}  // namespace
}  // namespace vl::storage
