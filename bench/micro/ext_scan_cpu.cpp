// The ext scan alone, with a sink that counts and drops what it receives, so that the time
// and memory it prints are the driver's own (vl-bench also merges and prints candidates).
//   bench_ext_scan_cpu IMAGE [--live] [OFFSET]
// Prints one JSON line: candidates, wall, user and system seconds of the scan, and the
// process's peak RSS in KiB before and after it.
#include <chrono>

#include "driver_scan.h"
#include "fs/ext/driver.h"

int main(int argc, char** argv) {
  int exit_code = 0;
  auto args = vl::bench::driver_scan_args(argc, argv, exit_code);
  if (!args) return exit_code;
  uint64_t candidates = 0;
  const vl::CandidateSink sink = [&](vl::RecoveryCandidate) { ++candidates; };
  vl::NullProgressSink progress;
  const vl::fs::ext::ExtDriver driver;
  const auto before = vl::bench::resource_use();
  const auto start = std::chrono::steady_clock::now();
  auto summary = driver.scan(*args->source, vl::fs::VolumeRange{args->offset, std::nullopt}, args->options, progress,
                             vl::CancelFlag(), sink);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto after = vl::bench::resource_use();
  if (!summary) {
    fmt::print(stderr, "scan failed: {}\n", summary.error().message);
    return 1;
  }
  fmt::print("{{\"candidates\":{},\"seconds\":{:.3f},\"user\":{:.3f},\"sys\":{:.3f},\"peak_rss_kib_before\":{},"
             "\"peak_rss_kib\":{}}}\n",
             candidates, seconds, after.user_seconds - before.user_seconds,
             after.system_seconds - before.system_seconds, before.peak_rss_kib, after.peak_rss_kib);
  return 0;
}
