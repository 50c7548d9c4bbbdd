/*
 * Drives the progress reporters and the candidate sink of a scan job and checks what ends up in
 * the job and what reaches the event sink. Time is a counter moved by hand and handed to the app
 * as its clock, so throttling is tested without sleeping. A report takes two paths: into the job's
 * status at once, and out as an event if enough time has passed. The last test follows candidates
 * from the sink into the job's result set, its version and its log of replaced positions.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "app/job_results.h"
#include "app/jobs.h"
#include "app/progress.h"
#include "app_test_support.h"

namespace vl::app {
namespace {

using namespace std::chrono_literals;
using test::RecordingSink;

// A clock the test moves by hand.
struct ManualClock {
  // The counter is shared because clock() hands out a function that captures this pointer: copies
  // of that function keep seeing set(). It is atomic because one test advances it from eight
  // threads.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1'000'000);
  MonotonicClock clock() const {
    return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  void set(int64_t v) const { ms->store(v); }
};

// Member order matters: app is built from sink and time, so both must be declared, and thus
// initialised, before it.
struct Fixture {
  ManualClock time;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  AppPtr app = new_app(nullptr, std::nullopt, sink, AppEnvironment{nullptr, time.clock()});
  JobPtr job = new_job("scan-1-1", JobKind::Scan, "/img", std::nullopt);
};

// Reports differ in their done count alone, so comparing with at(n) tells exactly which report was
// stored or sent.
JobProgress at(uint64_t done) { return JobProgress{JobPhase::Carving, "native.carve", done, 1000, 0, 0}; }

RecoveryCandidate candidate(std::string id, uint64_t offset) {
  RecoveryCandidate c;
  c.candidate_id = std::move(id);
  c.source_extents = {Extent{offset, 512, false}};
  return c;
}

TEST(ProgressReporterTest, EveryReportIsStoredAndEventsAreThrottled) {
  Fixture f;
  const int64_t start = 1'000'000;
  auto reporter = scan_progress_callback(*f.app, *f.job);  // the throttle starts now
  merge_into_job(*f.job, candidate("a", 0));
  merge_into_job(*f.job, candidate("b", 4096));

  struct Step {
    int64_t at_ms;  // since the reporter was made
    bool sent;
  };
  // The interval is 100 ms, counted from the last event or, before the first one, from the making
  // of the reporter. The step at 199 is 99 ms after the event at 100 and is held back; the one at
  // 200 goes out. The backwards step to 120 must not move the reference, or the step at 300 would
  // be measured from the wrong time.
  const std::vector<Step> steps = {
      {30, false},   // too early after the worker started
      {100, true},   // the first event
      {150, false},  // 50 ms after it: stored only
      {199, false},
      {200, true},
      {120, false},  // the clock went backwards: counts as no time
      {300, true},
  };
  uint64_t done = 0;
  size_t sent = 0;
  for (const auto& step : steps) {
    f.time.set(start + step.at_ms);
    reporter->report(at(++done));
    // A bool adds 0 or 1, so sent is the number of events expected so far, and a wrong step shows
    // up at once with its time.
    sent += step.sent;
    EXPECT_EQ(f.sink->count("progress"), sent) << step.at_ms;
    const JobStatus s = job_status_snapshot(*f.job);
    EXPECT_EQ(s.progress, at(done)) << "stored at once, sent or not";
    EXPECT_EQ(s.candidates_found, 2u);
  }
  const auto events = f.sink->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].job_id, "scan-1-1");
  // Steps 2, 5 and 7 are sent, and done counts the steps, so the first and last events carry 2 and
  // 7. Reports held back in between are not delivered later.
  EXPECT_EQ(events[0].progress, at(2));
  EXPECT_EQ(events[0].candidates, 2u);
  EXPECT_EQ(events[2].progress, at(7));
}

TEST(ProgressReporterTest, PlainReporterSendsNoCandidatesAndStoresNoCount) {
  Fixture f;
  auto reporter = job_progress_callback(*f.app, *f.job);
  merge_into_job(*f.job, candidate("a", 0));
  // Nothing here clears the flag, so a reporter that waited on it would hang the test.
  f.job->paused = true;  // a plain reporter never waits
  f.time.set(1'000'000 + 500);
  reporter->report(at(1));
  ASSERT_EQ(f.sink->count("progress"), 1u);
  EXPECT_EQ(f.sink->events()[0].candidates, 0u);
  EXPECT_EQ(job_status_snapshot(*f.job).candidates_found, 0u);
  EXPECT_EQ(job_status_snapshot(*f.job).progress, at(1));
}

TEST(ProgressReporterTest, ReportsFromManyThreadsNeverOverlapEvents) {
  // Events of one job go out one at a time; a sink that sees two at once flags it.
  struct OverlapSink final : JobEventSink {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<size_t> count{0};
    void progress(const std::string&, const JobProgress&, uint64_t) override {
      // fetch_add returns the value before the addition: anything but 0 means another thread is
      // still inside this function.
      if (inside.fetch_add(1) != 0) overlapped = true;
      ++count;
      inside.fetch_sub(1);
    }
    void done(const JobStatus&) override {}
    void paused(const JobStatus&) override {}
  };
  auto sink = std::make_shared<OverlapSink>();
  ManualClock time;
  auto app = new_app(nullptr, std::nullopt, sink, AppEnvironment{nullptr, time.clock()});
  auto job = new_job("scan-1-1", JobKind::Scan, "/img", std::nullopt);
  auto reporter = scan_progress_callback(*app, *job);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each report advances the shared clock by 7 ms whichever thread makes it, so 8 x 200 x 7
        // gives 11,200 ms in all, room for 112 events 100 ms apart.
        time.ms->fetch_add(7);
        reporter->report(at(static_cast<uint64_t>(t * 1000 + i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(sink->overlapped);
  // 1,600 reports over 11.2 simulated seconds: at most one event per 100 ms.
  EXPECT_LE(sink->count.load(), 112u);
  EXPECT_GT(sink->count.load(), 0u);
}

TEST(CandidateSinkTest, StreamedCandidatesAreMergedIntoTheJobAtOnce) {
  auto job = new_job("scan-1-1", JobKind::Scan, "/img", std::nullopt);
  auto sink = scan_candidate_sink(job);
  sink(candidate("c1", 0));
  sink(candidate("c2", 8192));
  // A second candidate under a known id merges into that entry.
  RecoveryCandidate again = candidate("c1", 0);
  again.warnings = {"seen_twice"};
  sink(RecoveryCandidate(again));
  EXPECT_EQ(job_candidate_count(*job), 2u);
  auto found = find_job_candidate(*job, "c2");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source_extents[0].source_offset, 8192u);
  EXPECT_FALSE(find_job_candidate(*job, "zz"));
  EXPECT_EQ(job_candidates_snapshot(*job).size(), 2u);

  // The view is taken and read under the job's results mutex, held in shared mode until the test
  // ends.
  std::shared_lock lock(job->results_mutex);
  const auto view = job_candidate_view(*job);
  EXPECT_EQ(view.candidates.size(), 2u);
  // Two additions and one merge make three changes. The log of replaced positions names the merge
  // alone: c1 came first, so it holds position 0.
  EXPECT_EQ(view.version, 3u);
  ASSERT_TRUE(view.replaced);
  EXPECT_EQ(std::vector<uint32_t>(view.replaced->begin(), view.replaced->end()), std::vector<uint32_t>{0});
  EXPECT_EQ(view.candidates[0].warnings, std::vector<std::string>{"seen_twice"});
}

}  // namespace
}  // namespace vl::app
