#include "carving/parallel.h"

#include <algorithm>

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

namespace vl::carving {

namespace {

uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

struct Span {
  uint64_t start;
  uint64_t end;
};

// The position a sequential scan moves to after a record.
uint64_t position_after(const HitRecord& r, uint64_t step) {
  return r.skip && r.skip_to > r.position ? r.skip_to : add_sat(r.position, step);
}

}  // namespace

RunResult run_parallel_spans(CarveContext& ctx, uint64_t first, uint64_t end, uint64_t span, uint64_t threads,
                             oneapi::tbb::task_arena* arena, CandidateGate& gate) {
  std::vector<Span> spans;
  for (uint64_t s = first; s < end;) {
    const uint64_t e = std::min(add_sat(s, std::max<uint64_t>(span, 1)), end);
    spans.push_back(Span{s, e});
    s = e;
  }
  const uint64_t batch = std::max<uint64_t>(2, threads > UINT64_MAX / 2 ? UINT64_MAX : 2 * threads);

  RunResult result;
  result.position = first;
  uint64_t frontier = 0;
  bool ended_by_gate = false;

  auto finish = [&]() {
    if (!ended_by_gate && result.position < end && ctx.cancel.is_cancelled()) result.cancelled = true;
    return result;
  };

  for (size_t b0 = 0; b0 < spans.size(); b0 += batch) {
    if (ctx.cancel.is_cancelled()) {
      result.cancelled = true;
      return finish();
    }
    const size_t count = static_cast<size_t>(std::min<uint64_t>(batch, spans.size() - b0));
    std::vector<SpanResult> results(count);
    auto scan_batch = [&]() {
      oneapi::tbb::task_group group;
      for (size_t i = 0; i < count; ++i) {
        group.run([&, i]() {
          SpanResult& sr = results[i];
          uint64_t collected = 0;
          sr.outcome = carve_range(ctx, spans[b0 + i].start, spans[b0 + i].end, [&](HitRecord&& r) {
            collected += r.candidates.size();
            sr.records.push_back(std::move(r));
            return collected < gate.max();
          });
        });
      }
      group.wait();
    };
    if (arena != nullptr) {
      arena->execute(scan_batch);
    } else {
      scan_batch();
    }

    for (size_t i = 0; i < count; ++i) {
      const Span sp = spans[b0 + i];
      SpanResult& sr = results[i];

      // The span's own scan jumped from inside an earlier span's file across its end:
      // scan again from that end so that the hits are those of a sequential scan.
      if (sp.start < frontier && frontier < sp.end && !sr.outcome.cancelled && !sr.outcome.stop_all_seen &&
          std::any_of(sr.records.begin(), sr.records.end(), [&](const HitRecord& r) {
            return r.position < frontier && r.skip && r.skip_to > frontier;
          })) {
        const uint64_t errors = sr.outcome.read_errors;
        sr.records.clear();
        sr.outcome = carve_range(ctx, frontier, sp.end, [&](HitRecord&& r) {
          sr.records.push_back(std::move(r));
          return true;
        });
        sr.outcome.read_errors += errors;
      }

      for (HitRecord& r : sr.records) {
        if (r.position < frontier) continue;
        if (r.skip) frontier = std::max(frontier, r.skip_to);
        const uint64_t after = position_after(r, ctx.step);
        if (!gate.deliver(std::move(r.candidates))) {
          // The maximum is reached: the run got as far as the position after this hit.
          result.read_errors += sr.outcome.read_errors;
          result.position = std::min(end, after);
          ended_by_gate = true;
          return finish();
        }
      }

      if (sr.outcome.stopped) {
        const uint64_t errors = sr.outcome.read_errors;
        sr.outcome = carve_range(ctx, std::max(frontier, sr.outcome.position), sp.end, [&](HitRecord&& r) {
          if (r.skip) frontier = std::max(frontier, r.skip_to);
          return gate.deliver(std::move(r.candidates));
        });
        sr.outcome.read_errors += errors;
        if (gate.reached()) {
          result.read_errors += sr.outcome.read_errors;
          result.position = sr.outcome.position;
          ended_by_gate = true;
          return finish();
        }
      }

      result.read_errors += sr.outcome.read_errors;
      result.position = std::max(sr.outcome.position, sp.start);
      if (sr.outcome.cancelled) {
        result.cancelled = true;
        return finish();
      }
      if (sr.outcome.unstable || sr.outcome.stop_all_seen) {
        result.unstable = true;
        return finish();
      }
    }
  }
  result.position = end;
  return finish();
}

}  // namespace vl::carving
