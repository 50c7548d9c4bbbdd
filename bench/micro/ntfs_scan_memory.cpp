// The NTFS scan alone, with a sink that counts and drops what it receives, so that the peak
// resident memory it prints is the driver's own (vl-bench keeps every candidate it prints).
//   bench_ntfs_scan_memory IMAGE [--live] [OFFSET]
// Prints one JSON line: candidates, the bytes of resident data they carried, the seconds of
// the scan, and the process's peak RSS in KiB before and after it.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <string>

#include "fs/ntfs/driver.h"
#include "storage/source.h"

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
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
  const long rss_before = peak_rss_kib();
  uint64_t candidates = 0;
  uint64_t inline_bytes = 0;
  const vl::CandidateSink sink = [&](vl::RecoveryCandidate c) {
    ++candidates;
    if (c.inline_data) inline_bytes += c.inline_data->size();
  };
  vl::NullProgressSink progress;
  const auto start = std::chrono::steady_clock::now();
  auto summary = vl::fs::ntfs::scan_ntfs(**source, vl::fs::VolumeRange{offset, std::nullopt}, options,
                                         progress, vl::CancelFlag(), sink);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!summary) {
    fmt::print(stderr, "scan failed: {}\n", summary.error().message);
    return 1;
  }
  fmt::print("{{\"candidates\":{},\"inline_bytes\":{},\"seconds\":{:.3f},\"peak_rss_kib_before\":{},"
             "\"peak_rss_kib\":{}}}\n",
             candidates, inline_bytes, seconds, rss_before, peak_rss_kib());
  return 0;
}
