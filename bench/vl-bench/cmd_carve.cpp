// `vl-bench carve SOURCE [--threads N] [--mode recommended|metadata_first|deep_signature]`:
// the carving run over the whole source; one RecoveryCandidate JSON per line as they are
// found, then {"summary": ScanSummary, "seconds"}.
#include "carving/carve.h"
#include "terminal/command.h"

namespace {

int run_carve(const vl::terminal::Args& given) {
  // Started first, so the seconds printed at the end include opening the source and printing the
  // candidates as well as carving.
  vl::terminal::Stopwatch watch;
  // A copy, because the options are taken out of it. What remains must be exactly the source, so
  // an unknown option fails the size check below.
  vl::terminal::Args args = given;
  const std::string threads_text = vl::terminal::take_option(args, "--threads");
  const std::string mode_text = vl::terminal::take_option(args, "--mode", "recommended");
  if (args.size() != 1) return vl::terminal::usage_error("carve SOURCE [--threads N] [--mode MODE]");

  vl::ScanOptions scan;
  const auto mode = vl::terminal::parse_scan_mode(mode_text);
  if (!mode) return vl::terminal::fail("unknown mode: " + mode_text);
  scan.mode = *mode;
  // The defaults depend on the mode, so it is parsed first; --threads then replaces just one field
  // of them.
  vl::carving::CarveOptions options = vl::carving::default_carve_options(scan.mode);
  if (!threads_text.empty()) {
    try {
      const unsigned long n = std::stoul(threads_text);
      // Checked before the cast, so a larger number can't be cut down to one that looks valid.
      // Text that is no number, or too big for the type, throws and ends in the catch.
      if (n == 0 || n > vl::carving::kMaxCarveThreads) return vl::terminal::fail("--threads must be 1 to 65535");
      options.threads = static_cast<unsigned>(n);
    } catch (const std::exception&) {
      return vl::terminal::fail("--threads must be a number");
    }
  }

  auto source = vl::terminal::open_source_as_app(args[0]);
  if (!source) return vl::terminal::fail(vl::format_domain_error(source.error()));

  vl::NullProgressSink progress;
  // Each candidate is printed and dropped, so none pile up here during a long run.
  const vl::CandidateSink sink = [](vl::RecoveryCandidate c) { vl::terminal::print_candidate(c); };
  const vl::ScanSummary summary =
      vl::carving::carve_source(options, **source, 0, (*source)->len(), scan, std::string(vl::carving::kCarveEngineId),
                                {}, progress, vl::CancelFlag(), sink);
  vl::terminal::print_summary_line(summary, watch.seconds());
  return 0;
}

// Constructing this global registers the command before main runs.
vl::terminal::Registration reg{"carve", "SOURCE [--threads N] [--mode recommended|metadata_first|deep_signature]",
                            run_carve};

}  // namespace
