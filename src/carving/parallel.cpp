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
  const uint64_t max_failures = ctx.scan_options->max_consecutive_read_errors;

  RunResult result;
  result.position = first;
  uint64_t frontier = 0;
  bool ended_by_gate = false;
  // The source's reads counted in the order one sequential scan makes them: the spans' logs
  // are replayed in span order, without what lies inside files found earlier.
  BlockAccount account;
  uint64_t resolution_errors = 0;

  auto finish = [&]() {
    result.read_errors = add_sat(account.read_errors, resolution_errors);
    if (!ended_by_gate && result.position < end && ctx.cancel.is_cancelled()) result.cancelled = true;
    return result;
  };
  // Collects a span's hits until the gate's maximum could be reached by them alone.
  auto collecting = [&gate](SpanResult& sr) {
    return [&sr, &gate, collected = uint64_t{0}](HitRecord&& r) mutable {
      collected += r.candidates.size();
      sr.records.push_back(std::move(r));
      return collected < gate.max();
    };
  };

  enum class Replay { Done, GateReached, Unstable };
  // Replays one scan of span sp that began at or after `from` (blocks wholly below it were
  // never read by a sequential scan, which jumped over them).
  auto replay = [&](SpanResult& sr, const Span& sp, uint64_t from) {
    const uint64_t first_block = from / kReadBlockSize;
    for (const ReadEvent& ev : sr.log) {
      switch (ev.type) {
        case ReadEvent::Type::Blocks: {
          const uint64_t b = std::max(ev.first, first_block);
          const uint64_t e = add_sat(ev.first, ev.count);
          if (b >= e) break;
          account.add(ev.state, b, e - b, max_failures);
          if (account.unstable) {
            result.position = std::clamp(std::max(ev.key, from), sp.start, sp.end);
            return Replay::Unstable;
          }
          break;
        }
        case ReadEvent::Type::Resolution:
          if (ev.key >= from) resolution_errors = add_sat(resolution_errors, ev.count);
          break;
        case ReadEvent::Type::Hit: {
          if (ev.key >= sr.records.size()) break;
          HitRecord& r = sr.records[ev.key];
          if (r.position < frontier) break;  // inside a file found earlier
          if (r.skip) frontier = std::max(frontier, r.skip_to);
          const uint64_t after = position_after(r, ctx.step);
          if (!gate.deliver(std::move(r.candidates))) {
            // The maximum is reached: the run got as far as the position after this hit.
            result.position = std::min(end, after);
            return Replay::GateReached;
          }
          break;
        }
      }
    }
    return Replay::Done;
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
          sr.outcome = carve_range(ctx, spans[b0 + i].start, spans[b0 + i].end, collecting(sr), &sr.log);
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
      uint64_t from = sp.start;

      // The span's own scan jumped from inside an earlier span's file across its end:
      // scan again from that end so that the hits are those of a sequential scan.
      if (sp.start < frontier && frontier < sp.end && !sr.outcome.cancelled &&
          std::any_of(sr.records.begin(), sr.records.end(), [&](const HitRecord& r) {
            return r.position < frontier && r.skip && r.skip_to > frontier;
          })) {
        sr.records.clear();
        sr.log.clear();
        sr.outcome = carve_range(ctx, frontier, sp.end, [&](HitRecord&& r) {
          sr.records.push_back(std::move(r));
          return true;
        }, &sr.log);
      }
      from = std::max(from, frontier);
      uint64_t last_resume = UINT64_MAX;

      for (;;) {
        const Replay r = replay(sr, sp, from);
        if (r == Replay::GateReached) {
          ended_by_gate = true;
          return finish();
        }
        if (r == Replay::Unstable) {
          result.unstable = true;
          return finish();
        }
        if (sr.outcome.cancelled) {
          result.position = std::max(sr.outcome.position, sp.start);
          result.cancelled = true;
          return finish();
        }
        // The span's scan ended early: it had gathered as many candidates as the gate takes
        // (some of which the merge dropped), or its own reads failed too often in a row where
        // the source as read in order did not. It goes on from where it ended.
        const uint64_t resume = std::max(frontier, sr.outcome.position);
        if (!(sr.outcome.stopped || sr.outcome.unstable) || resume >= sp.end) break;
        if (sr.outcome.unstable && resume == last_resume) {
          // No progress; cannot happen, since a scan's own run of failures is never longer
          // than the source's, but a loop must not hang the run.
          result.position = resume;
          result.unstable = true;
          return finish();
        }
        sr.records.clear();
        sr.log.clear();
        from = resume;
        last_resume = resume;
        sr.outcome = carve_range(ctx, resume, sp.end, collecting(sr), &sr.log);
      }
      result.position = sp.end;
    }
  }
  result.position = end;
  return finish();
}

}  // namespace vl::carving
