// Shared pieces of the results benchmarks: a generator of candidates of mixed kinds, paths
// (several scripts, both separators), sizes and times, and per-call timings.
#pragma once

#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "domain/file_kind.h"
#include "domain/records.h"

namespace vl::bench {

using Clock = std::chrono::steady_clock;

// Every field but the id is drawn from rng in sequence, so the same seed and build repeat the same
// set. Adding, dropping or moving a draw changes all later candidates. The id comes from n alone,
// so callers pass a different n each time.
inline RecoveryCandidate candidate(std::mt19937_64& rng, uint64_t n) {
  static const char* const kDirs[] = {"Users\\Anna\\Pictures\\2019", "Users\\Anna\\Documents\\Tax",
                                      "Users\\Bo\\AppData\\Local\\Temp", "Photos/Urlaub/Sommer",
                                      "Projekte/Ärger/Entwürfe", "DCIM/100CANON", "Windows/System32/config",
                                      "Users\\Anna\\Music\\Άλμπουμ"};
  static const char* const kNames[] = {"IMG_", "Rechnung ", "report-", "Übersicht_", "song ", "DSC"};
  const auto kind = static_cast<FileKind>(rng() % 40);
  RecoveryCandidate c = new_candidate(fmt::format("cand-{}", n), "bench", kind, DiscoveryMethod::FilesystemMetadata);
  // About one in five candidates stays without name and path.
  if (rng() % 5 != 0) {
    const std::string dir = kDirs[rng() % std::size(kDirs)];
    const std::string name = fmt::format("{}{:05}.{}", kNames[rng() % std::size(kNames)], rng() % 100000,
                                         extension_of_kind(kind));
    c.original_name = name;
    c.original_path = fmt::format("{}/sub{}/{}", dir, rng() % 40, name);
  }
  if (rng() % 10 != 0) c.size_estimate = rng() % (64ull << 20);
  // A quarter have no time. The others span 1,300,000,000 to 1,699,999,999, which as Unix seconds
  // is 2011 to 2023.
  if (rng() % 4 != 0) c.modified = 1'300'000'000 + static_cast<int64_t>(rng() % 400'000'000);
  c.confidence = static_cast<Confidence>(rng() % 4);
  c.is_deleted = rng() % 2;
  // The extent is as long as the size drawn above, or 4096 when there is none.
  c.source_extents.push_back(Extent{rng() % (1ull << 40), c.size_estimate.value_or(4096), false});
  return c;
}

// CPU time of the calling thread: the machine may be shared, and wall time then measures
// the neighbours as much as the query.
inline double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Entry i of both vectors belongs to the same call only until a percentile is asked for, since pct
// sorts its vector in place.
struct Timings {
  std::vector<double> ms;
  std::vector<double> cpu;
  void add(Clock::time_point start, double cpu_start) {
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu.push_back(thread_cpu_ms() - cpu_start);
  }
  static double pct(std::vector<double>& v, double p) {
    std::sort(v.begin(), v.end());
    // Takes the element at index p * size, rounded down: ten values and p = 0.5 give index 5, the
    // sixth smallest. The min keeps p = 1 on the last element.
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  }
  double pct(double p) { return pct(ms, p); }
  double cpu_pct(double p) { return pct(cpu, p); }
};

}  // namespace vl::bench
