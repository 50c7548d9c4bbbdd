#include "carving/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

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
                             platform::Executor& executor, CandidateGate& gate) {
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

  // The spans are scanned on the pool while the calling thread merges them one by one in span
  // order: a task that finishes takes the next span at once, and at most `batch` spans are
  // scanned ahead of the merge, so what waits to be merged stays bounded.
  std::vector<std::unique_ptr<SpanResult>> results(spans.size());
  std::atomic<bool> ended{false};  // the merge ended the run: nothing more is scanned
  size_t merged = 0;               // spans merged whole
  size_t issued = 0;

  // Merges span i's scan; false when the run ends with it.
  auto merge = [&](size_t i) {
    const Span sp = spans[i];
    SpanResult& sr = *results[i];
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
        return false;
      }
      if (r == Replay::Unstable) {
        result.unstable = true;
        return false;
      }
      if (sr.outcome.cancelled) {
        result.position = std::max(sr.outcome.position, sp.start);
        result.cancelled = true;
        return false;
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
        return false;
      }
      sr.records.clear();
      sr.log.clear();
      from = resume;
      last_resume = resume;
      sr.outcome = carve_range(ctx, resume, sp.end, collecting(sr), &sr.log);
    }
    result.position = sp.end;
    return true;
  };

  // The spans are tasks of one group: `threads - 1` workers of the executor scan them, and
  // the calling thread waits for the spans in order, scanning whatever spans are waiting
  // meanwhile, and merges each one itself.
  struct Scan {
    std::unique_ptr<SpanResult> result;
    std::atomic<bool> done{false};  // set by the scan's task once it ended
    std::exception_ptr failure;     // what the span's scan threw
  };
  std::vector<Scan> scans(spans.size());
  platform::TaskGroup group(executor, "vl-carve", static_cast<unsigned>(std::clamp<uint64_t>(threads - 1, 1, kMaxCarveThreads)));
  bool dropped = false;  // a span's scan was dropped before it ran (the executor shut down)
  bool stopped = false;  // the merge ended the run
  auto launch = [&](size_t i) {
    scans[i].result = std::make_unique<SpanResult>();
    group.run([&, i]() -> Status {
      Scan& scan = scans[i];
      if (!ended.load(std::memory_order_relaxed)) {
        try {
          SpanResult& sr = *scan.result;
          sr.outcome = carve_range(ctx, spans[i].start, spans[i].end, collecting(sr), &sr.log);
        } catch (...) {
          scan.failure = std::current_exception();
        }
      }
      scan.done = true;
      return {};
    });
  };
  // Every launched scan is waited for before the run returns, also when the merge throws.
  auto settle = [&]() {
    ended.store(true, std::memory_order_relaxed);
    group.cancel();
    (void)group.wait();
  };
  try {
    for (size_t i = 0; i < spans.size(); ++i) {
      // A cancelled run takes no further span.
      while (issued < spans.size() && issued < i + batch && !ctx.cancel.is_cancelled()) {
        ++issued;
        launch(issued - 1);
      }
      if (i >= issued) break;
      if (!group.help_until([&] { return scans[i].done.load(); })) {
        dropped = true;
        break;
      }
      if (scans[i].failure) std::rethrow_exception(scans[i].failure);
      results[i] = std::move(scans[i].result);
      if (!merge(i)) {
        stopped = true;
        break;
      }
      merged = i + 1;
      results[i].reset();
    }
  } catch (...) {
    settle();
    throw;
  }
  settle();
  if (dropped) {
    result.cancelled = true;
    return finish();
  }
  if (stopped) return finish();
  if (merged < spans.size()) {
    // No further span was taken: the run was cancelled after the last merged span.
    result.cancelled = true;
    return finish();
  }
  result.position = end;
  return finish();
}

}  // namespace vl::carving
