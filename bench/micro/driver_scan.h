// What the single-driver scan benchmarks share: their command line (IMAGE [--live]
// [OFFSET]), the source it names, and the process's resource use.
#pragma once

#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "domain/block_source.h"
#include "domain/scan.h"
#include "storage/source.h"

namespace vl::bench {

struct DriverScanArgs {
  ScanOptions options;  // no candidate limit; live files with --live
  uint64_t offset = 0;
  std::unique_ptr<BlockSource> source;
};

// The arguments, or nothing (with the usage or the failure printed) and the exit code.
inline std::optional<DriverScanArgs> driver_scan_args(int argc, char** argv, int& exit_code) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} IMAGE [--live] [OFFSET]\n", argv[0]);
    exit_code = 2;
    return std::nullopt;
  }
  DriverScanArgs args;
  args.options.max_candidates.reset();
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--live") == 0) args.options.include_live = true;
    else args.offset = std::stoull(argv[i]);
  }
  auto source = storage::open_source(argv[1]);
  if (!source) {
    fmt::print(stderr, "cannot open {}\n", argv[1]);
    exit_code = 1;
    return std::nullopt;
  }
  args.source = std::move(*source);
  return args;
}

struct ResourceUse {
  double user_seconds = 0;
  double system_seconds = 0;
  long peak_rss_kib = 0;
};

inline ResourceUse resource_use() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {seconds(u.ru_utime), seconds(u.ru_stime), u.ru_maxrss};
}

}  // namespace vl::bench
