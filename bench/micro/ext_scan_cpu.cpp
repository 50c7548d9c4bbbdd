// The ext scan alone, with a sink that counts and drops what it receives, so that the time
// and memory it prints are the driver's own (vl-bench also merges and prints candidates).
//   bench_ext_scan_cpu IMAGE [--live] [OFFSET]
// Prints one JSON line: candidates, wall, user and system seconds of the scan, and the
// process's peak RSS in KiB before and after it.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <string>

#include "fs/ext/driver.h"
#include "storage/source.h"

namespace {

struct Usage {
  double user = 0;
  double sys = 0;
  long peak_rss_kib = 0;
};

Usage usage_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {secs(u.ru_utime), secs(u.ru_stime), u.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} IMAGE [--live] [OFFSET]\n", argv[0]);
    return 2;
  }
  vl::ScanOptions options;
  options.max_candidates.reset();
  uint64_t offset = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--live") == 0) options.include_live = true;
    else offset = std::stoull(argv[i]);
  }
  auto source = vl::storage::open_source(argv[1]);
  if (!source) {
    fmt::print(stderr, "cannot open {}\n", argv[1]);
    return 1;
  }
  uint64_t candidates = 0;
  const vl::CandidateSink sink = [&](vl::RecoveryCandidate) { ++candidates; };
  vl::NullProgressSink progress;
  const vl::fs::ext::ExtDriver driver;
  const Usage before = usage_now();
  const auto start = std::chrono::steady_clock::now();
  auto summary = driver.scan(**source, vl::fs::VolumeRange{offset, std::nullopt}, options, progress,
                             vl::CancelFlag(), sink);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Usage after = usage_now();
  if (!summary) {
    fmt::print(stderr, "scan failed: {}\n", summary.error().message);
    return 1;
  }
  fmt::print("{{\"candidates\":{},\"seconds\":{:.3f},\"user\":{:.3f},\"sys\":{:.3f},\"peak_rss_kib_before\":{},"
             "\"peak_rss_kib\":{}}}\n",
             candidates, seconds, after.user - before.user, after.sys - before.sys, before.peak_rss_kib,
             after.peak_rss_kib);
  return 0;
}
