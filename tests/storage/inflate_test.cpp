#include "storage/inflate.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "repair/repair_support.h"

namespace vl::repair {
namespace {

using test::ByteVec;

storage::InflateOutcome run(const ByteVec& in, bool zlib, uint64_t limit = UINT64_MAX, bool keep = true) {
  auto r = storage::inflate_tolerant(std::span<const uint8_t>(in), zlib, limit, keep, CancelFlag());
  EXPECT_TRUE(r.has_value());
  return r ? *r : storage::InflateOutcome{};
}

TEST(TolerantInflate, WholeStreamsInBothFormats) {
  const ByteVec data = test::text_bytes(200'000);
  for (bool zlib : {false, true}) {
    const ByteVec z = test::compress(data, zlib);
    const auto out = run(z, zlib);
    EXPECT_TRUE(out.finished);
    EXPECT_FALSE(out.error);
    EXPECT_FALSE(out.limit_hit);
    EXPECT_EQ(out.data, data);
    EXPECT_EQ(out.produced, data.size());
    EXPECT_EQ(out.consumed, z.size());
    // Only a raw stream's caller has a CRC-32 to compare; a zlib stream has its Adler-32.
    EXPECT_EQ(out.crc32, zlib ? 0u : storage::crc32_of(data));
  }
}

TEST(TolerantInflate, EmptyPiecesGiveAnEmptyOutcome) {
  const std::vector<std::span<const uint8_t>> none;
  const std::vector<std::span<const uint8_t>> empties(3);
  for (const auto& pieces : {none, empties}) {
    auto r = storage::inflate_tolerant(pieces, false, 100, true, CancelFlag());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->finished);
    EXPECT_FALSE(r->error);
    EXPECT_EQ(r->produced, 0u);
    EXPECT_EQ(r->consumed, 0u);
    EXPECT_EQ(r->crc32, 0u);
  }
}

TEST(TolerantInflate, PiecesSplitAnywhereGiveTheSameOutcome) {
  const ByteVec data = test::text_bytes(50'000);
  const ByteVec z = test::compress(data, true);
  const auto whole = run(z, true);
  for (size_t a : {size_t{1}, size_t{2}, size_t{7}, z.size() / 2, z.size() - 1}) {
    const std::span<const uint8_t> all(z);
    const std::vector<std::span<const uint8_t>> pieces = {all.first(a), {}, all.subspan(a, 0), all.subspan(a)};
    auto r = storage::inflate_tolerant(pieces, true, UINT64_MAX, true, CancelFlag());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, whole.data) << "split at " << a;
    EXPECT_EQ(r->consumed, whole.consumed);
    EXPECT_TRUE(r->finished);
  }
}

TEST(TolerantInflate, CutStreamReturnsWhatItDecodes) {
  const ByteVec data = test::noise_bytes(100'000);
  ByteVec z = test::compress(data, false, 1);
  z.resize(z.size() / 2);
  const auto out = run(z, false);
  EXPECT_FALSE(out.finished);
  EXPECT_FALSE(out.error);
  EXPECT_FALSE(out.limit_hit);
  ASSERT_GT(out.data.size(), 10'000u);
  EXPECT_TRUE(std::equal(out.data.begin(), out.data.end(), data.begin()));
}

TEST(TolerantInflate, GarbageAfterTheStreamIsNotRead) {
  const ByteVec data = test::text_bytes(10'000);
  ByteVec z = test::compress(data, false);
  const size_t stream_len = z.size();
  z.insert(z.end(), 5000, 0xEE);
  const auto out = run(z, false);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.consumed, stream_len);
  EXPECT_EQ(out.data, data);
}

TEST(TolerantInflate, DamageAfterGoodBlocksKeepsTheirOutput) {
  // Stored blocks of 1000 bytes each (level 0), the fourth block header broken.
  const ByteVec data = test::noise_bytes(70'000);
  ByteVec z = test::compress(data, false, 0);
  // Each stored block: 1 header byte + LEN + NLEN, then 65,535 bytes at most; break NLEN of
  // the second block.
  const size_t second = 5 + 65'535;
  z[second + 3] ^= 0xFF;
  const auto out = run(z, false);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(*out.error, "deflate decompression error");
  EXPECT_FALSE(out.finished);
  EXPECT_GE(out.data.size(), 60'000u);
  EXPECT_TRUE(std::equal(out.data.begin(), out.data.end(), data.begin()));
}

TEST(TolerantInflate, ZlibChecksAndDictionary) {
  const ByteVec data = test::text_bytes(3000);
  ByteVec z = test::compress(data, true);
  z.back() ^= 1;  // Adler-32
  auto out = run(z, true);
  EXPECT_EQ(out.error.value_or(""), "deflate decompression error");
  EXPECT_FALSE(out.finished);
  EXPECT_EQ(out.data, data);

  // A wrong checksum is found however the stream is split, also inside its last four bytes.
  const std::span<const uint8_t> all(z);
  for (size_t a : {size_t{1}, z.size() / 2, z.size() - 4, z.size() - 3, z.size() - 1}) {
    const std::vector<std::span<const uint8_t>> pieces = {all.first(a), all.subspan(a)};
    auto split = storage::inflate_tolerant(pieces, true, UINT64_MAX, true, CancelFlag());
    ASSERT_TRUE(split);
    EXPECT_EQ(split->error.value_or(""), "deflate decompression error") << "split at " << a;
    EXPECT_FALSE(split->finished);
    EXPECT_EQ(split->consumed, z.size());
  }

  // FDICT set (0x78 0xBB passes the header check) with a dictionary id.
  const ByteVec dict = {0x78, 0xBB, 0x00, 0x00, 0x00, 0x01, 0x4B, 0x04, 0x00};
  out = run(dict, true);
  EXPECT_EQ(out.error.value_or(""), "deflate decompression error: requires a dictionary");
  EXPECT_TRUE(out.data.empty());
}

TEST(TolerantInflate, LimitEdges) {
  const ByteVec data = test::text_bytes(100'000);
  const ByteVec z = test::compress(data, false);
  auto exact = run(z, false, data.size());
  EXPECT_TRUE(exact.finished);
  EXPECT_FALSE(exact.limit_hit);
  EXPECT_EQ(exact.produced, data.size());

  auto over = run(z, false, data.size() - 1);
  EXPECT_TRUE(over.limit_hit);
  EXPECT_FALSE(over.finished);
  EXPECT_EQ(over.produced, data.size());
  EXPECT_EQ(over.data.size(), data.size() - 1);
  EXPECT_EQ(over.crc32, storage::crc32_of(std::span(data).first(data.size() - 1)));

  auto zero = run(z, false, 0);
  EXPECT_TRUE(zero.limit_hit);
  EXPECT_EQ(zero.produced, 1u);
  EXPECT_TRUE(zero.data.empty());

  auto counted = run(z, false, UINT64_MAX, false);
  EXPECT_TRUE(counted.data.empty());
  EXPECT_EQ(counted.produced, data.size());
  EXPECT_EQ(counted.crc32, storage::crc32_of(data));
}

TEST(TolerantInflate, BombStopsAtTheLimitWithoutStoringMore) {
  // 16 MiB of zeros in about 16 KiB of stream: a 1,000:1 bomb against a 1 MiB limit.
  const ByteVec z = test::compress(ByteVec(16 << 20), false, 1);
  auto r = storage::inflate_tolerant(std::span<const uint8_t>(z), false, 1 << 20, true, CancelFlag());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->limit_hit);
  EXPECT_LE(r->data.capacity(), size_t{1} << 20);
}

TEST(TolerantInflate, CancelledFlagIsSeenEverySixtyFourthCall) {
  CancelFlag cancel;
  cancel.cancel();
  const ByteVec small = test::compress(test::text_bytes(1000), false);
  auto ok = storage::inflate_tolerant(std::span<const uint8_t>(small), false, UINT64_MAX, true, cancel);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->finished);

  // 64 calls of 32 KiB: more than 2 MiB of output.
  const ByteVec big = test::compress(ByteVec(4 << 20), false);
  auto stopped = storage::inflate_tolerant(std::span<const uint8_t>(big), false, UINT64_MAX, false, cancel);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ErrorKind::CancelledByUser);
  EXPECT_EQ(stopped.error().message, "operation cancelled");

  // Data that does not compress: as much input as output. 63 calls of output finish whatever
  // the input amounts to; the 64th call is the first to look.
  ByteVec noise(63 * 32'768);
  uint64_t state = 12345;
  for (auto& b : noise) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    b = static_cast<uint8_t>(state >> 56);
  }
  const ByteVec z63 = test::compress(noise, false);
  auto finished = storage::inflate_tolerant(std::span<const uint8_t>(z63), false, UINT64_MAX, true, cancel);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->finished);
  EXPECT_EQ(finished->data, noise);
  noise.resize(noise.size() + 2 * 32'768, 0x5A);
  const ByteVec z65 = test::compress(noise, false);
  EXPECT_FALSE(storage::inflate_tolerant(std::span<const uint8_t>(z65), false, UINT64_MAX, true, cancel));
}

// A decode that hands its output on as it goes gives the same outcome as one that keeps it,
// and what it has gone past of a long input is handed back in order, never the input's end.
TEST(TolerantInflate, StreamedOutputAndPassedInputFollowTheDecode) {
  const ByteVec data = test::noise_bytes(10'000'000);
  const ByteVec z = test::compress(data, false);
  ASSERT_GT(z.size(), 2 * storage::kInflatePassedBytes);
  const ByteVec cut(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(z.size() * 2 / 3));
  for (const ByteVec* input : {&z, &cut}) {
    SCOPED_TRACE(input == &z ? "whole" : "cut");
    const std::span<const uint8_t> in(*input);
    const auto kept = run(*input, false);
    ByteVec streamed;
    std::vector<std::span<const uint8_t>> passed;
    const storage::InflateSink sink = [&](std::span<const uint8_t> r) { streamed.insert(streamed.end(), r.begin(), r.end()); };
    const storage::InflatePassed gone = [&](std::span<const uint8_t> p) { passed.push_back(p); };
    auto r = storage::inflate_tolerant_into(in, false, UINT64_MAX, sink, CancelFlag(), &gone);
    ASSERT_TRUE(r);
    EXPECT_EQ(streamed, kept.data);
    EXPECT_TRUE(r->data.empty());
    EXPECT_EQ(r->produced, kept.produced);
    EXPECT_EQ(r->consumed, kept.consumed);
    EXPECT_EQ(r->crc32, kept.crc32);
    EXPECT_EQ(r->finished, kept.finished);

    ASSERT_FALSE(passed.empty());
    const uint8_t* next = in.data();
    for (const auto& p : passed) {
      EXPECT_EQ(p.data(), next) << "in order, without a hole or an overlap";
      EXPECT_GE(p.size(), storage::kInflatePassedBytes);
      next = p.data() + p.size();
    }
    EXPECT_LT(next, in.data() + r->consumed) << "the stretch the decode ends in stays with the caller";

    // The one-piece decode that keeps its output tells the same stretches.
    std::vector<std::span<const uint8_t>> passed_too;
    const storage::InflatePassed gone_too = [&](std::span<const uint8_t> p) { passed_too.push_back(p); };
    auto k = storage::inflate_tolerant(in, false, UINT64_MAX, true, CancelFlag(), 0, &gone_too);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->data, kept.data);
    ASSERT_EQ(passed_too.size(), passed.size());
    for (size_t i = 0; i < passed.size(); ++i) {
      EXPECT_EQ(passed_too[i].data(), passed[i].data());
      EXPECT_EQ(passed_too[i].size(), passed[i].size());
    }
  }
}

// A memo may spare a decode but never change an answer: bytes that only look alike (same
// length, same ends), other limits and kept output are decoded afresh.
TEST(TolerantInflate, MemoNeverChangesAnOutcome) {
  const ByteVec data = test::noise_bytes(300'000);
  const ByteVec z = test::compress(data, false);
  ASSERT_GE(z.size(), storage::kInflateMemoMinBytes);
  ByteVec copy = z;
  ByteVec altered = z;
  altered[altered.size() / 2] ^= 0x5A;
  const auto same = [](const storage::InflateOutcome& a, const storage::InflateOutcome& b) {
    return a.consumed == b.consumed && a.produced == b.produced && a.crc32 == b.crc32 && a.finished == b.finished &&
           a.limit_hit == b.limit_hit && a.error == b.error && a.data == b.data;
  };
  struct Case {
    const char* what;
    const ByteVec* input;
    uint64_t limit;
    bool keep;
  };
  const Case cases[] = {
      {"the source itself", &z, UINT64_MAX, false},
      {"a copy of the source", &copy, UINT64_MAX, false},
      {"same length and ends, other middle", &altered, UINT64_MAX, false},
      {"a lower limit", &copy, data.size() / 2, false},
      {"kept output", &copy, UINT64_MAX, true},
  };
  std::vector<storage::InflateOutcome> fresh;
  for (const Case& c : cases) fresh.push_back(run(*c.input, false, c.limit, c.keep));
  EXPECT_FALSE(same(fresh[1], fresh[2])) << "the altered stream decodes differently";
  const storage::InflateMemoScope memo(z);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_TRUE(same(run(*cases[i].input, false, cases[i].limit, cases[i].keep), fresh[i]))
          << cases[i].what << ", round " << round;
    }
  }
}

// What a step of a repair keeps for a later one belongs to that repair's scope and source alone.
TEST(TolerantInflate, ScopeSlotsBelongToTheirScopeAndSource) {
  const ByteVec source = test::text_bytes(1000);
  const std::span<const uint8_t> all(source);
  const char tag = 0;
  const char other_tag = 0;
  EXPECT_EQ(storage::InflateMemoScope::slot(all, &tag), nullptr) << "no scope";
  std::weak_ptr<void> held;
  {
    const storage::InflateMemoScope memo(all);
    std::shared_ptr<void>* slot = storage::InflateMemoScope::slot(all, &tag);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(*slot, nullptr);
    *slot = std::make_shared<int>(7);
    held = *slot;
    EXPECT_EQ(storage::InflateMemoScope::slot(all, &tag), slot);
    EXPECT_EQ(*storage::InflateMemoScope::slot(all, &other_tag), nullptr);
    // The same start with another length, or the same length elsewhere, is other bytes.
    EXPECT_EQ(storage::InflateMemoScope::slot(all.first(999), &tag), nullptr);
    EXPECT_EQ(storage::InflateMemoScope::slot(all.subspan(1), &tag), nullptr);
    const ByteVec copy = source;
    EXPECT_EQ(storage::InflateMemoScope::slot(std::span<const uint8_t>(copy), &tag), nullptr);
    {
      const storage::InflateMemoScope inner{std::span<const uint8_t>(copy)};
      EXPECT_EQ(storage::InflateMemoScope::slot(all, &tag), nullptr) << "another scope is active";
    }
    EXPECT_EQ(storage::InflateMemoScope::slot(all, &tag), slot) << "the outer scope is active again";
  }
  EXPECT_TRUE(held.expired()) << "what a slot holds goes with its scope";
  EXPECT_EQ(storage::InflateMemoScope::slot(all, &tag), nullptr);
}

}  // namespace
}  // namespace vl::repair
