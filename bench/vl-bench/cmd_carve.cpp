// `vl-bench carve SOURCE [--threads N] [--mode recommended|metadata_first|deep_signature]`:
// the carving run over the whole source; one RecoveryCandidate JSON per line as they are
// found, then {"summary": ScanSummary, "seconds"}.
#include "carving/carve.h"
#include "vl-bench/command.h"

namespace {

int run_carve(const vl::bench::Args& given) {
  vl::bench::Stopwatch watch;
  vl::bench::Args args = given;
  const std::string threads_text = vl::bench::take_option(args, "--threads");
  const std::string mode_text = vl::bench::take_option(args, "--mode", "recommended");
  if (args.size() != 1) return vl::bench::fail("usage: carve SOURCE [--threads N] [--mode MODE]");

  vl::ScanOptions scan;
  const auto mode = vl::bench::parse_scan_mode(mode_text);
  if (!mode) return vl::bench::fail("unknown mode: " + mode_text);
  scan.mode = *mode;
  vl::carving::CarveOptions options = vl::carving::default_carve_options(scan.mode);
  if (!threads_text.empty()) {
    try {
      const unsigned long n = std::stoul(threads_text);
      if (n == 0 || n > vl::carving::kMaxCarveThreads) return vl::bench::fail("--threads must be 1 to 65535");
      options.threads = static_cast<unsigned>(n);
    } catch (const std::exception&) {
      return vl::bench::fail("--threads must be a number");
    }
  }

  auto source = vl::bench::open_bench_source(args[0]);
  if (!source) return vl::bench::fail(vl::format_domain_error(source.error()));

  vl::NullProgressSink progress;
  const vl::CandidateSink sink = [](vl::RecoveryCandidate c) { vl::bench::print_candidate(c); };
  const vl::ScanSummary summary =
      vl::carving::carve_source(options, **source, 0, (*source)->len(), scan, std::string(vl::carving::kCarveEngineId),
                                {}, progress, vl::CancelFlag(), sink);
  vl::bench::print_summary_line(summary, watch.seconds());
  return 0;
}

vl::bench::Registration reg{"carve", "SOURCE [--threads N] [--mode recommended|metadata_first|deep_signature]",
                            run_carve};

}  // namespace
