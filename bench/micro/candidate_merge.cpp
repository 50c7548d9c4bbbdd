// Merging 1,000,000 streamed candidates into one set: file-system entries, carved hits of
// which a third land on a listed file's offset, and adapter finds known by name and size.
// The goal is under 2 s and under 1 KiB of memory per candidate for the set's own growth
// (its list and its four indexes; the candidates are built before the clock starts).
//
//   bench_candidate_merge                      (1,000,000 candidates)
//   VL_BENCH_CANDIDATES=100000 bench_candidate_merge
//
// Counters: candidates/s, entries (after merging), bytes_per_candidate = growth of the peak
// resident set during the merge divided by the candidates merged.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/merge.h"

namespace {

size_t candidate_count() {
  const char* env = std::getenv("VL_BENCH_CANDIDATES");
  return env != nullptr ? std::strtoull(env, nullptr, 10) : 1'000'000;
}

std::vector<vl::RecoveryCandidate> make_candidates(size_t n) {
  std::vector<vl::RecoveryCandidate> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t offset = 1'048'576 + (i / 3) * 65'536;
    vl::RecoveryCandidate c;
    switch (i % 10) {
      case 0: case 1: case 2: case 3:  // listed by the file system
        c = vl::new_candidate("ntfs:0:" + std::to_string(i), "native.ntfs", vl::FileKind::Jpeg,
                              vl::DiscoveryMethod::FilesystemMetadata);
        c.original_name = "IMG_" + std::to_string(i) + ".JPG";
        c.original_path = "\\DCIM\\100CANON\\" + *c.original_name;
        break;
      case 9:  // found by an adapter, known only by name and size
        c = vl::new_candidate("photorec:" + std::to_string(i), "adapter.photorec", vl::FileKind::Jpeg,
                              vl::DiscoveryMethod::EngineAdapter);
        c.original_name = "img_" + std::to_string(i - 9) + ".jpg";
        c.staged_path = "/stage/recup_dir.1/f" + std::to_string(i) + ".jpg";
        c.size_estimate = 200'000;
        out.push_back(std::move(c));
        continue;
      default:  // carved
        c = vl::new_candidate("carve:" + std::to_string(i), "native.carve", vl::FileKind::Jpeg,
                              vl::DiscoveryMethod::SignatureCarving);
        c.confidence_reasons = {"marker_walk_to_eoi"};
        break;
    }
    c.size_estimate = 200'000;
    c.source_extents = {{offset, 200'000, false}};
    out.push_back(std::move(c));
  }
  return out;
}

uint64_t peak_rss() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

uint64_t current_rss() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

void BM_MergeCandidates(benchmark::State& state) {
  const size_t n = candidate_count();
  size_t entries = 0;
  double bytes_per = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto candidates = make_candidates(n);
    std::ofstream("/proc/self/clear_refs") << "5";
    const uint64_t base = current_rss();
    vl::engine::MergedCandidates set;
    state.ResumeTiming();
    for (auto& c : candidates) vl::engine::merge_engine_candidates(set, std::move(c));
    state.PauseTiming();
    entries = set.candidates.size();
    bytes_per = static_cast<double>(peak_rss() - base) / static_cast<double>(n);
    state.ResumeTiming();
  }
  state.counters["candidates/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["bytes_per_candidate"] = bytes_per;
}

BENCHMARK(BM_MergeCandidates)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
