// The NTFS scan alone, with a sink that counts and drops what it receives, so that the peak
// resident memory it prints is the driver's own (vl-bench keeps every candidate it prints).
//   bench_ntfs_scan_memory IMAGE [--live] [OFFSET]
// Prints one JSON line: candidates, the bytes of resident data they carried, the seconds of
// the scan, and the process's peak RSS in KiB before and after it.
#include <chrono>

#include "driver_scan.h"
#include "fs/ntfs/driver.h"

int main(int argc, char** argv) {
  int exit_code = 0;
  auto args = vl::bench::driver_scan_args(argc, argv, exit_code);
  if (!args) return exit_code;
  const long rss_before = vl::bench::resource_use().peak_rss_kib;
  uint64_t candidates = 0;
  uint64_t inline_bytes = 0;
  const vl::CandidateSink sink = [&](vl::RecoveryCandidate c) {
    ++candidates;
    if (c.inline_data) inline_bytes += c.inline_data->size();
  };
  vl::NullProgressSink progress;
  const auto start = std::chrono::steady_clock::now();
  auto summary = vl::fs::ntfs::scan_ntfs(*args->source, vl::fs::VolumeRange{args->offset, std::nullopt},
                                         args->options, progress, vl::CancelFlag(), sink);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!summary) {
    fmt::print(stderr, "scan failed: {}\n", summary.error().message);
    return 1;
  }
  fmt::print("{{\"candidates\":{},\"inline_bytes\":{},\"seconds\":{:.3f},\"peak_rss_kib_before\":{},"
             "\"peak_rss_kib\":{}}}\n",
             candidates, inline_bytes, seconds, rss_before, vl::bench::resource_use().peak_rss_kib);
  return 0;
}
