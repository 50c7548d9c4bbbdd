#include <gtest/gtest.h>

#include <string_view>
#include <thread>

#include "carving_support.h"
#include "platform/executor.h"
#include "support/memory_source.h"

namespace vl::carving {
namespace {

using test::Bytes;

// An image of random filler holding JPEG files of many sizes (confident ones that the scan
// skips over, Low ones that it does not, files nested in other files' segments, files cut
// short by a later one) and a few headers that only the signature-only resolution answers.
Bytes make_image(uint64_t seed, size_t size) {
  std::mt19937_64 rng(seed);
  Bytes image = test::make_filler(rng, size);
  const int files = 40 + static_cast<int>(rng() % 20);
  for (int i = 0; i < files; ++i) {
    const uint64_t at = (rng() % (size / 512)) * 512 + (rng() % 8 == 0 ? rng() % 512 : 0);
    Bytes file;
    switch (rng() % 6) {
      case 0: {
        file = test::make_jpeg(rng, {.entropy_bytes = 100000 + rng() % 300000});
        break;
      }
      case 1: file = test::make_jpeg(rng, {.tables = false, .entropy_bytes = rng() % 40000}); break;
      case 2: {
        // A JPEG carrying another at a sector boundary inside its first segment.
        const Bytes inner = test::make_jpeg(rng, {.entropy_bytes = rng() % 5000});
        file = {0xFF, 0xD8};
        Bytes payload(1024 - 6 + inner.size(), 0x20);
        std::copy(inner.begin(), inner.end(), payload.begin() + (1024 - 6));
        test::put_segment(file, 0xE1, payload);
        Bytes rest = test::make_jpeg(rng, {.tables = rng() % 2 == 0, .entropy_bytes = rng() % 70000,
                                           .first_marker = 0xFE});
        file.insert(file.end(), rest.begin() + 2, rest.end());
        break;
      }
      case 3: {
        static const char* kHeaders[] = {"BZh91", "%PDF-1.4", "GIF89a", "Received: x", "ustar"};
        const std::string h = kHeaders[rng() % 5];
        file.assign(h.begin(), h.end());
        break;
      }
      default: file = test::make_jpeg(rng, {.entropy_bytes = rng() % 20000}); break;
    }
    if (at + file.size() > image.size()) continue;
    test::place(image, at, file);
  }
  // Headers written over the files afterwards: Low hits inside confident files, which the
  // sequential scan skips over and the span scans must drop.
  for (int i = 0; i < 300; ++i) {
    const std::string h = rng() % 2 ? "BZh91" : "Received: y";
    test::place(image, (rng() % (size / 512 - 1)) * 512, Bytes(h.begin(), h.end()));
  }
  return image;
}

void expect_same_run(const test::RunOutput& seq, const test::RunOutput& par) {
  ASSERT_EQ(par.candidates.size(), seq.candidates.size());
  for (size_t i = 0; i < seq.candidates.size(); ++i) {
    ASSERT_EQ(par.candidates[i], seq.candidates[i]) << "candidate " << i << " " << seq.candidates[i].candidate_id;
  }
  ScanSummary a = seq.summary;
  ScanSummary b = par.summary;
  a.elapsed_ms = b.elapsed_ms = 0;
  EXPECT_EQ(a, b);
}

// A parallel run delivers exactly what a sequential run delivers, whatever the span size,
// thread count, scan mode and candidate maximum.
TEST(ParallelCarveTest, ParallelRunsEqualTheSequentialRun) {
  const size_t kSpans[] = {65536, 98304, 327680, 1 << 20};
  const unsigned kThreads[] = {2, 3, 8};
  for (uint64_t seed : {1u, 2u}) {
    const Bytes image = make_image(seed, (5u << 19) + seed * 4096 + 1000);
    vl::test::MemorySource src(image);
    for (ScanMode mode : {ScanMode::Recommended, ScanMode::DeepSignature}) {
      for (std::optional<uint64_t> max : {std::optional<uint64_t>{}, std::optional<uint64_t>{2}, std::optional<uint64_t>{7}}) {
        ScanOptions scan;
        scan.max_candidates = max;
        CarveOptions base = default_carve_options(mode);
        base.chunk_size = 4096;
        base.threads = 1;
        const auto seq = test::run_carve(src, base, scan);
        ASSERT_GT(seq.candidates.size(), max ? *max - 1 : 20u);
        for (size_t span : kSpans) {
          for (unsigned threads : kThreads) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " mode " << int(mode) << " max "
                                              << max.value_or(0) << " span " << span << " threads " << threads);
            CarveOptions o = base;
            o.task_span = span;
            o.threads = threads;
            expect_same_run(seq, test::run_carve(src, o, scan));
          }
        }
      }
    }
  }
}

// The spans are tasks of the executor the scan options name; one that takes no task (it was shut
// down) leaves every span to the calling thread, and each run delivers what a sequential run
// does.
TEST(ParallelCarveTest, SpansRunOnTheNamedExecutorOrOnTheCaller) {
  const Bytes image = make_image(5, 3 << 20);
  vl::test::MemorySource src(image);
  CarveOptions base = default_carve_options(ScanMode::Recommended);
  base.chunk_size = 4096;
  base.threads = 1;
  const auto seq = test::run_carve(src, base);
  ASSERT_GT(seq.candidates.size(), 20u);
  platform::Executor own(8);
  platform::Executor stopped(8);
  stopped.shutdown();
  for (platform::Executor* executor : {&own, &stopped}) {
    SCOPED_TRACE(executor == &own ? "running executor" : "shut-down executor");
    CarveOptions o = base;
    o.task_span = 65536;
    o.threads = 4;
    ScanOptions scan;
    scan.executor = executor;
    expect_same_run(seq, test::run_carve(src, o, scan));
  }
}

// A file of one span that reaches into the next: the next span's hits inside it are dropped,
// and a span whose own scan jumped from inside that file across its end is scanned again
// from the end, so that a small file just after it is not lost.
TEST(ParallelCarveTest, FilesCrossingSpansAreMergedAsOneScanWouldSeeThem) {
  std::mt19937_64 rng(7);
  Bytes image(1 << 20, 0);
  // `big` starts in span 1 (spans of 64 KiB) and ends in span 3, its APP segments hiding
  // the start of `inner`, a confident file that begins before big's end and ends after it:
  // big was cut short where inner begins, and inner is found whole.
  const uint64_t big_at = 65024;
  const uint64_t inner_at = 131584;
  const uint64_t small_at = 135168;
  Bytes big{0xFF, 0xD8};
  test::put_segment(big, 0xE1, Bytes(65000, 0x20));
  test::put_segment(big, 0xE1, Bytes(3000, 0x20));
  const Bytes tail = test::make_jpeg(rng, {.entropy_bytes = 1000, .first_marker = 0xFE});
  big.insert(big.end(), tail.begin() + 2, tail.end());
  test::place(image, big_at, big);
  const uint64_t big_end = big_at + big.size();

  Bytes inner{0xFF, 0xD8};
  test::put_segment(inner, 0xFE, Bytes(4000 - 2, 0x20));  // a comment over big's end
  const Bytes inner_tail = test::make_jpeg(rng, {.entropy_bytes = 1500, .first_marker = 0xFE});
  inner.insert(inner.end(), inner_tail.begin() + 2, inner_tail.end());
  const Bytes small = test::make_jpeg(rng, {.entropy_bytes = 100});
  ASSERT_LT(inner_at, big_end);
  ASSERT_GT(small_at, round_up_to_step(big_end, 512));
  ASSERT_LT(small_at + small.size(), inner_at + 4 + 4000);  // inside inner's comment
  // Inner's head lies inside big's second APP segment; write it there and the rest after.
  test::place(image, inner_at, Bytes(inner.begin(), inner.begin() + 6));
  test::place(image, inner_at + 4 + 4000, Bytes(inner.begin() + 4 + 4000, inner.end()));
  test::place(image, small_at, small);
  const uint64_t after_at = 400384;
  test::place(image, after_at, test::make_jpeg(rng, {.entropy_bytes = 1000}));
  vl::test::MemorySource src(image);

  CarveOptions o = test::sequential_options();
  o.chunk_size = 4096;
  o.task_span = 65536;
  const auto seq = test::run_carve(src, o);
  std::vector<std::string> ids;
  for (const auto& c : seq.candidates) ids.push_back(c.candidate_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"carve:65024", "carve:131584", "carve:400384"}));
  EXPECT_EQ(seq.candidates[0].size_estimate, inner_at - big_at);
  EXPECT_EQ(seq.candidates[0].confidence, Confidence::Low);
  EXPECT_EQ(seq.candidates[0].warnings, (std::vector<std::string>{"assumes_contiguous", "truncated"}));
  EXPECT_EQ(seq.candidates[1].size_estimate, inner.size());
  for (unsigned threads : {2u, 4u}) {
    o.threads = threads;
    expect_same_run(seq, test::run_carve(src, o));
  }
}

// With a small maximum, a span whose scan stopped on hits that the merge then drops (they
// lie inside an earlier span's file) is continued from where it stopped.
TEST(ParallelCarveTest, StoppedSpansContinueAfterDroppedHits) {
  std::mt19937_64 rng(8);
  Bytes image(1 << 20, 0);
  const Bytes big = test::make_jpeg(rng, {.entropy_bytes = 30000});
  test::place(image, 60416, big);  // span 1 into span 2
  const std::string h = "BZh91AY&SY";  // a level byte and a block magic
  for (uint64_t at : {66048u, 67072u, 68096u}) test::place(image, at, Bytes(h.begin(), h.end()));  // inside big
  for (uint64_t at : {100352u, 101376u, 140288u}) test::place(image, at, Bytes(h.begin(), h.end()));
  vl::test::MemorySource src(image);
  ScanOptions scan;
  scan.max_candidates = 2;
  CarveOptions o = test::sequential_options();
  o.chunk_size = 4096;
  o.task_span = 65536;
  const auto seq = test::run_carve(src, o, scan);
  ASSERT_EQ(seq.candidates.size(), 2u);
  EXPECT_EQ(seq.candidates[1].candidate_id, "carve:100352");
  o.threads = 2;
  expect_same_run(seq, test::run_carve(src, o, scan));
}

// A device that fails too often in a row stops every span of the run.
TEST(ParallelCarveTest, AnUnstableSpanStopsTheRun) {
  std::mt19937_64 rng(10);
  Bytes image(4 << 20, 0);
  test::place(image, 4096, test::make_jpeg(rng));
  vl::test::FaultySource src(image);
  src.add_bad_range(1 << 20, 4 << 20);  // 48 blocks of 64 KiB in a row
  CarveOptions o = test::sequential_options();
  o.chunk_size = 4 << 20;
  for (unsigned threads : {1u, 4u}) {
    o.threads = threads;
    o.task_span = 1 << 20;
    const auto out = test::run_carve(src, o);
    EXPECT_TRUE(out.summary.unstable_device) << threads;
    EXPECT_EQ(out.summary.warnings.front(), "unstable_device: too many consecutive read errors, carving stopped");
  }
}

// Unreadable stretches: the run stops where the source, read in order, has failed more than
// 32 times in a row, whichever spans the stretch falls into; shorter stretches end nothing;
// data the source knows to be missing (a lost image segment) is counted but never makes the
// device unstable. Every thread count gives the sequential run's answer, read errors included.
TEST(ParallelCarveTest, UnreadableStretchesGiveTheSequentialAnswer) {
  constexpr uint64_t K = 65536;
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> bad, absent;
    bool unstable;
  };
  const Case cases[] = {
      {"unreadable tail", {{80 * K, 128 * K}}, {}, true},
      {"stretch across a span boundary", {{44 * K, 84 * K}}, {}, true},
      {"short stretches", {{10 * K, 30 * K}, {31 * K, 51 * K}, {60 * K + 100, 61 * K}, {100 * K, 132 * K}}, {}, false},
      {"missing segment", {{20 * K, 25 * K}}, {{26 * K, 90 * K}}, false},
  };
  const Bytes image = make_image(21, 128 * K);
  for (const Case& c : cases) {
    vl::test::FaultySource src(image);
    for (auto [s, e] : c.bad) src.add_bad_range(s, e);
    for (auto [s, e] : c.absent) src.add_absent_range(s, e);
    for (uint64_t chunk : {4096u, 65536u, 196608u}) {
      CarveOptions base = default_carve_options(ScanMode::Recommended);
      base.chunk_size = chunk;
      base.threads = 1;
      const auto seq = test::run_carve(src, base);
      SCOPED_TRACE(::testing::Message() << c.name << " chunk " << chunk);
      EXPECT_EQ(seq.summary.unstable_device, c.unstable);
      EXPECT_GT(seq.summary.read_errors, 0u);
      if (!c.unstable) {
        EXPECT_EQ(seq.summary.bytes_scanned, image.size());
      }
      for (uint64_t span : {4 * K, 16 * K}) {
        for (unsigned threads : {2u, 4u, 8u}) {
          SCOPED_TRACE(::testing::Message() << "span " << span << " threads " << threads);
          CarveOptions o = base;
          o.task_span = span;
          o.threads = threads;
          expect_same_run(seq, test::run_carve(src, o));
        }
      }
    }
  }
}

// Spans are scanned on the pool, but the sink is only ever called on the job's own thread.
TEST(ParallelCarveTest, CandidatesReachTheSinkOnTheCallingThread) {
  const Bytes image = make_image(3, 4 << 20);
  vl::test::MemorySource src(image);
  CarveOptions o = default_carve_options(ScanMode::DeepSignature);
  o.chunk_size = 4096;
  o.task_span = 65536;
  o.threads = 4;
  const auto caller = std::this_thread::get_id();
  size_t got = 0;
  size_t elsewhere = 0;
  CandidateSink sink = [&](RecoveryCandidate) {
    ++got;
    if (std::this_thread::get_id() != caller) ++elsewhere;
  };
  NullProgressSink progress;
  const ScanOptions scan;
  const ScanSummary s = carve_source(o, src, 0, UINT64_MAX, scan, "native.carve", {}, progress, CancelFlag(), sink);
  EXPECT_EQ(s.candidates_found, got);
  EXPECT_GT(got, 20u);
  EXPECT_EQ(elsewhere, 0u);
}

TEST(ParallelCarveTest, CancellationDuringTheMergeEndsTheRun) {
  const Bytes image = make_image(9, 4 << 20);
  vl::test::MemorySource src(image);
  CancelFlag cancel;
  CarveOptions o = default_carve_options(ScanMode::Recommended);
  o.chunk_size = 4096;
  o.task_span = 65536;
  o.threads = 2;
  size_t seen = 0;
  test::Collected got;
  CandidateSink sink = [&](RecoveryCandidate c) {
    if (++seen == 3) cancel.cancel();
    got.candidates.push_back(std::move(c));
  };
  NullProgressSink progress;
  const ScanOptions scan;
  ScanSummary s = carve_source(o, src, 0, UINT64_MAX, scan, "native.carve", {}, progress, cancel, sink);
  EXPECT_TRUE(s.cancelled);
  EXPECT_LT(s.bytes_scanned, image.size());
  // The end of the last merged span, the chunk where a scan running beside the merge saw the
  // cancellation, or the file that scan was reading when it saw it: one of the headers the
  // image holds (a tar header's mark stands 257 bytes into it).
  auto holds = [&](uint64_t at, std::string_view text) {
    if (at + text.size() > image.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      if (image[at + i] != static_cast<uint8_t>(text[i])) return false;
    }
    return true;
  };
  const uint64_t at = s.bytes_scanned;
  const bool at_chunk = at % 4096 == 0;
  const bool at_file = holds(at, "\xFF\xD8") || holds(at, "BZh91") || holds(at, "%PDF-") || holds(at, "GIF89a") ||
                       holds(at, "Received: ") || holds(at + 257, "ustar");
  EXPECT_TRUE(at_chunk || at_file) << at;
  EXPECT_EQ(s.candidates_found, got.candidates.size());
}

}  // namespace
}  // namespace vl::carving
