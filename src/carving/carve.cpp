/*
 * Runs one carving pass over a byte range and sums it up. A gate in front of the sink counts the
 * candidates and enforces their maximum, whichever way the range is scanned: in parallel spans or
 * in one go on the calling thread. Both ways end in the same RunResult, from which the summary,
 * its warnings and a last progress report are made.
 */
#include "carving/carve.h"

#include <chrono>
#include <memory>

#include "carving/chunk_scan.h"
#include "carving/parallel.h"

namespace vl::carving {

ScanSummary carve_source(const CarveOptions& options, const BlockSource& source, uint64_t start, uint64_t end,
                         const ScanOptions& scan_options, std::string engine_id, std::span<const ByteRange> excluded,
                         ProgressSink& progress, CancelFlag cancel, const CandidateSink& sink) {
  const auto started = std::chrono::steady_clock::now();
  auto ctx = make_carve_context(options, source, start, end, scan_options, engine_id, excluded, progress, cancel);
  CandidateGate gate(sink, scan_options.max_candidates);
  const uint64_t range_len = ctx->range_end - ctx->range_start;
  // Held at the maximum, because a wrapped product would be small and would send short ranges down
  // the parallel path.
  const uint64_t twice_span = ctx->task_span > UINT64_MAX / 2 ? UINT64_MAX : 2 * ctx->task_span;

  RunResult run;
  // Splitting needs two threads and two full spans: with a 64 MiB span, a 100 MiB range is scanned
  // in one go and a 128 MiB range in parallel.
  if (ctx->threads >= 2 && range_len >= twice_span) {
    platform::Executor& executor =
        scan_options.executor != nullptr ? *scan_options.executor : platform::Executor::process();
    run = run_parallel_spans(*ctx, ctx->first_position, ctx->range_end, ctx->task_span, ctx->threads, executor, gate);
  } else {
    const RangeOutcome out = carve_range(*ctx, ctx->first_position, ctx->range_end, [&](HitRecord&& r) {
      // A false from the gate makes carve_range stop after this hit.
      return gate.deliver(std::move(r.candidates));
    });
    run = RunResult{out.position, out.read_errors, out.cancelled, out.unstable};
  }

  ScanSummary summary;
  summary.engine_id = engine_id;
  summary.candidates_found = gate.delivered();
  // The position actually reached, also when the candidate maximum stopped the run early.
  summary.bytes_scanned = run.position > ctx->range_start ? std::min(run.position, ctx->range_end) - ctx->range_start : 0;
  summary.read_errors = run.read_errors;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  summary.elapsed_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  summary.cancelled = run.cancelled;
  summary.unstable_device = run.unstable;
  if (run.unstable) summary.warnings.emplace_back(kUnstableDeviceCarvingStopped);
  if (gate.reached()) summary.warnings.emplace_back("max_candidates_reached");
  if (run.read_errors > 0) summary.warnings.push_back("read_errors:" + std::to_string(run.read_errors));

  JobProgress last;
  {
    std::lock_guard lock(ctx->progress_mutex);
    // Takes the larger count, so the last report never falls behind the shared progress, and caps
    // it at the range's length.
    last.bytes_done = std::min(range_len, std::max(summary.bytes_scanned, ctx->progress.bytes_done));
  }
  last.phase = JobPhase::Carving;
  last.engine_id = engine_id;
  last.bytes_total = range_len;
  last.items_found = gate.delivered();
  last.read_errors = run.read_errors;
  progress.report(last);
  return summary;
}

}  // namespace vl::carving
