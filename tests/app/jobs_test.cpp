/*
 * Runs jobs through their whole life on worker threads: created, registered, launched, paused,
 * resumed, cancelled and ended. Tests either take the steps new_job, register_job and launch_job
 * one by one or use start_job, and a worker body normally ends by calling finish_job. A
 * RecordingSink collects the events, and wait_done on it is the usual way to wait for the end
 * before comparing the event with the stored status. Many bodies capture locals of the test by
 * reference, so the job has to be over before those go out of scope.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "app/jobs.h"
#include "app/progress.h"
#include "app_test_support.h"

namespace vl::app {
namespace {

using test::Gate;
using test::RecordingSink;

// Members are initialized in order of declaration, so the sink must stay above the app that
// receives it. The registry is null because the worker bodies here run no engine.
struct Fixture {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  AppPtr app = new_app(nullptr, std::nullopt, sink);
};

// The events of one job: any number of progress and paused events, then exactly one done,
// which is the last.
void expect_single_done_last(const RecordingSink& sink, const std::string& id) {
  const auto events = sink.events_of(id);
  // Stops here on an empty list, because back() below needs at least one event.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(sink.count("done", id), 1u);
  EXPECT_EQ(events.back().name, "done");
}

TEST(JobLifecycleTest, EveryWayAWorkerEndsGivesOneDoneEvent) {
  // One way for a worker to end and the status it must leave. An error of nullopt means that no
  // error may be set, and warnings default to none.
  struct Case {
    std::string name;
    JobWorker body;
    JobState state;
    std::optional<std::string> error;
    std::vector<std::string> warnings = {};
  };
  // An exception's text is added to the error after a colon, as with "boom". A thrown 42 has no
  // text, so only the fixed part remains.
  const std::vector<Case> cases = {
      {"done", [](const AppPtr& a, const JobPtr& j) { finish_job(*a, *j, JobState::Done); }, JobState::Done,
       std::nullopt},
      {"failed",
       [](const AppPtr& a, const JobPtr& j) {
         // The callback fills in the status as part of ending the job, so the done event already
         // carries the error.
         finish_job(*a, *j, JobState::Failed, [](JobStatus& s) { s.error = "image write failed"; });
       },
       JobState::Failed, "image write failed"},
      {"throws", [](const AppPtr&, const JobPtr&) { throw std::runtime_error("boom"); }, JobState::Failed,
       "job worker failed: boom"},
      {"throws a non-exception", [](const AppPtr&, const JobPtr&) { throw 42; }, JobState::Failed,
       "job worker failed"},
      {"returns without an end", [](const AppPtr&, const JobPtr&) {}, JobState::Failed,
       "job worker ended without a final state"},
      {"throws after ending",
       [](const AppPtr& a, const JobPtr& j) {
         // The first end counts: the exception thrown after it may neither turn Done into Failed
         // nor send a second done event.
         finish_job(*a, *j, JobState::Done);
         throw std::runtime_error("late");
       },
       JobState::Done, std::nullopt},
      // What a job does once its final state is stored (the scan saves its session) sees the
      // job ended and its done event not yet sent; throwing there still sends it.
      {"works before its done event",
       [](const AppPtr& a, const JobPtr& j) {
         auto* sink = dynamic_cast<RecordingSink*>(a->events.get());
         finish_job(*a, *j, JobState::Done, {}, [&] {
           const JobStatus now = job_status_snapshot(*j);
           // A failed condition shows up indirectly: the warning is not added, and the comparison
           // of warnings in the loop below fails.
           if (now.state != JobState::Done || !now.finished_at || sink->count("done", j->id) != 0) return;
           // The snapshot is a copy, so the warning goes into the job's own status, under its
           // mutex. The done event must then include it.
           std::lock_guard lock(j->status_mutex);
           j->status.warnings.emplace_back("ended before done");
         });
       },
       JobState::Done, std::nullopt, {"ended before done"}},
      {"throws before its done event",
       [](const AppPtr& a, const JobPtr& j) {
         finish_job(*a, *j, JobState::Done, {}, [] { throw std::runtime_error("save failed"); });
       },
       JobState::Done, std::nullopt},
  };
  Fixture f;
  for (const auto& c : cases) {
    // All cases share one app and sink, so events are told apart by job id.
    auto id = start_job(f.app, JobKind::Image, "/dev/null", std::nullopt, c.body);
    ASSERT_TRUE(id) << c.name;
    const JobStatus done = f.sink->wait_done(*id);
    EXPECT_EQ(done.state, c.state) << c.name;
    EXPECT_EQ(done.error, c.error) << c.name;
    EXPECT_EQ(done.warnings, c.warnings) << c.name;
    EXPECT_TRUE(done.finished_at.has_value()) << c.name;
    EXPECT_FALSE(done.paused) << c.name;
    expect_single_done_last(*f.sink, *id);
    // The event carried its own copy of the status; this checks that the job table agrees with it.
    auto status = job_status(*f.app, *id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, c.state) << c.name;
  }
}

TEST(JobLifecycleTest, JobThatCannotStartEndsTheJobFailed) {
  // Shut down before the app gets its address, so launch_job cannot place a worker on it.
  platform::Executor closed(2);
  closed.shutdown();
  auto sink = std::make_shared<RecordingSink>();
  AppPtr app = new_app(nullptr, std::nullopt, sink, AppEnvironment{nullptr, {}, &closed});
  const std::string id = next_job_id(*app, "scan");
  // Built step by step rather than with start_job, so that the job and its id are still at hand
  // after the launch fails.
  JobPtr job = new_job(id, JobKind::Scan, "/dev/sdz", std::nullopt);
  register_job(*app, job);
  bool ran = false;
  auto launched = launch_job(app, job, [&](const AppPtr&, const JobPtr&) { ran = true; });
  ASSERT_FALSE(launched);
  EXPECT_FALSE(ran);
  EXPECT_EQ(launched.error().kind, ErrorKind::Internal);
  const JobStatus status = job_status_snapshot(*job);
  EXPECT_EQ(status.state, JobState::Failed);
  EXPECT_TRUE(status.finished_at.has_value());
  // The caller and the job's status must tell the same error, and listeners still get their done
  // event although no worker ran.
  EXPECT_EQ(status.error, launched.error().message);
  expect_single_done_last(*sink, id);
}

// The executor's shutdown is the end of every job: a paused job and one still queued behind it
// are both woken by their cancellation and end cancelled before shutdown returns.
TEST(JobLifecycleTest, ExecutorShutdownCancelsPausedAndQueuedJobs) {
  // With a single thread, the second job has to queue while the first one holds it.
  platform::Executor executor(1);
  auto sink = std::make_shared<RecordingSink>();
  AppPtr app = new_app(nullptr, std::nullopt, sink, AppEnvironment{nullptr, {}, &executor});
  Gate entered;
  JobWorker body = [&](const AppPtr& a, const JobPtr& j) {
    entered.open();
    j->wait_while_paused();
    finish_job(*a, *j, j->cancel.is_cancelled() ? JobState::Cancelled : JobState::Done);
  };
  const std::string first = next_job_id(*app, "scan");
  JobPtr job = new_job(first, JobKind::Scan, "/img", std::nullopt);
  // Paused before the launch, so the worker cannot pass its pause point first.
  job->set_paused(true);
  register_job(*app, job);
  ASSERT_TRUE(launch_job(app, job, body));
  // Makes sure the first job occupies the thread before the second is started.
  entered.wait();
  auto second = start_job(app, JobKind::Scan, "/img", std::nullopt, body, [](Job& j) { j.set_paused(true); });
  ASSERT_TRUE(second);
  // Nothing else cancels these jobs. The states are read right afterwards without wait_done,
  // because shutdown may return only once both have ended.
  executor.shutdown();
  EXPECT_EQ(job_status(*app, first)->state, JobState::Cancelled);
  EXPECT_EQ(job_status(*app, *second)->state, JobState::Cancelled);
  expect_single_done_last(*sink, first);
  expect_single_done_last(*sink, *second);
}

// Pause and resume wake the worker's pause point when they happen: a job held and released a
// few hundred times in a row completes every round (a polling pause point would make this
// run for minutes).
TEST(JobLifecycleTest, PausePointWakesOnResumeAndCancel) {
  Fixture f;
  constexpr int kRounds = 300;
  // The two sides take turns through counters guarded by mu. In round 1 the worker sets
  // waiting_round to 1 and holds; the test resumes it and waits for passed_round 1, then pauses
  // the job again and sets repaused_round to 1, which lets the worker go on to round 2.
  std::mutex mu;
  std::condition_variable cv;
  int waiting_round = 0;
  int passed_round = 0;
  int repaused_round = 0;
  auto id = start_job(f.app, JobKind::Scan, "/img", std::nullopt, [&](const AppPtr& a, const JobPtr& j) {
    for (int round = 1; round <= kRounds; ++round) {
      {
        std::lock_guard lock(mu);
        waiting_round = round;
      }
      cv.notify_all();
      j->wait_while_paused();
      {
        std::lock_guard lock(mu);
        passed_round = round;
      }
      cv.notify_all();
      std::unique_lock lock(mu);
      // Without this wait the worker could reach the next pause point before the pause is back and
      // run straight through it.
      cv.wait(lock, [&] { return repaused_round == round; });
    }
    j->wait_while_paused();  // the last hold ends with the cancel
    finish_job(*a, *j, j->cancel.is_cancelled() ? JobState::Cancelled : JobState::Done);
  }, [](Job& j) { j.set_paused(true); });
  ASSERT_TRUE(id);
  for (int round = 1; round <= kRounds; ++round) {
    {
      std::unique_lock lock(mu);
      // Testing for equality is enough, since the worker cannot move past this round until
      // repaused_round reaches it. The 60 seconds bound a single step, not the whole run.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_round == round; }));
    }
    // The worker announces the round before it waits, so this resume may come just before the wait
    // or during it. Both must let it through.
    ASSERT_TRUE(set_job_paused(*f.app, *id, false));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return passed_round == round; }));
    }
    // The pause has to be in place before repaused_round is published, or the worker could slip
    // through the next round.
    ASSERT_TRUE(set_job_paused(*f.app, *id, true));
    {
      std::lock_guard lock(mu);
      repaused_round = round;
    }
    cv.notify_all();
  }
  // The last round left the job paused, so the cancel alone has to wake it.
  ASSERT_TRUE(cancel_job(*f.app, *id));
  EXPECT_EQ(f.sink->wait_done(*id).state, JobState::Cancelled);
}

TEST(JobLifecycleTest, PauseResumeAndCancel) {
  Fixture f;
  Gate gate;
  auto id = start_job(f.app, JobKind::Scan, "/img", std::nullopt, [&](const AppPtr& a, const JobPtr& j) {
    // Holds the worker back until the pause events have been counted, so that no progress or done
    // event mixes with them.
    gate.wait();
    auto reporter = scan_progress_callback(*a, *j);
    // Blocks here while paused, until resumed or cancelled.
    reporter->report(JobProgress{JobPhase::Carving, "native.carve", 1, 2, 0, 0});
    finish_job(*a, *j, j->cancel.is_cancelled() ? JobState::Cancelled : JobState::Done);
  });
  ASSERT_TRUE(id);

  auto paused = set_job_paused(*f.app, *id, true);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(*paused);
  EXPECT_TRUE(job_status(*f.app, *id)->paused);
  auto resumed = set_job_paused(*f.app, *id, false);
  ASSERT_TRUE(resumed);
  // The value tells whether the request took effect, not whether the job is paused: resuming also
  // answers true.
  EXPECT_TRUE(*resumed);
  ASSERT_TRUE(set_job_paused(*f.app, *id, true));
  const auto events = f.sink->events_of(*id);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "paused");
  EXPECT_TRUE(events[0].status->paused);
  EXPECT_FALSE(events[1].status->paused);  // resuming also sends the paused event
  EXPECT_TRUE(events[2].status->paused);

  gate.open();  // the worker now waits in its report until the cancel
  ASSERT_TRUE(cancel_job(*f.app, *id));
  const JobStatus done = f.sink->wait_done(*id);
  EXPECT_EQ(done.state, JobState::Cancelled);
  // The job was paused when it was cancelled; ending it must clear the flag in both the event and
  // the stored status.
  EXPECT_FALSE(done.paused);
  EXPECT_FALSE(job_status(*f.app, *id)->paused);

  // After the end: pause answers false and sends nothing; cancel succeeds and changes nothing.
  const size_t before = f.sink->events().size();
  auto late = set_job_paused(*f.app, *id, true);
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  EXPECT_TRUE(cancel_job(*f.app, *id));
  EXPECT_EQ(f.sink->events().size(), before);
  EXPECT_EQ(job_status(*f.app, *id)->state, JobState::Cancelled);
  expect_single_done_last(*f.sink, *id);
}

TEST(JobTableTest, UnknownIdsAreRefused) {
  Fixture f;
  // An id missing from the table is an error even for cancel, which succeeds on a job that has
  // merely ended.
  const DomainError unknown(ErrorKind::Internal, "unknown job");
  EXPECT_EQ(find_job(*f.app, "scan-1-1").error(), unknown);
  EXPECT_EQ(job_status(*f.app, "scan-1-1").error(), unknown);
  EXPECT_EQ(set_job_paused(*f.app, "scan-1-1", true).error(), unknown);
  EXPECT_EQ(cancel_job(*f.app, "scan-1-1").error(), unknown);
}

TEST(JobTableTest, IdsCountPerProcessAndThreadNamesFitLinux) {
  Fixture f;
  // One counter serves both kinds: the scan id ends in -1 and the recover id, asked for next, in
  // -2.
  const std::string a = next_job_id(*f.app, "scan");
  const std::string b = next_job_id(*f.app, "recover");
  EXPECT_TRUE(a.starts_with("scan-") && a.ends_with("-1")) << a;
  EXPECT_TRUE(b.starts_with("recover-") && b.ends_with("-2")) << b;
  // Linux allows 15 characters and a terminating zero: "vl-" plus the first 12 of the id. The
  // counter is cut off here, so jobs started close together can share a thread name.
  EXPECT_EQ(job_thread_name("scan-1766000000-1"), "vl-scan-1766000");
  EXPECT_EQ(job_thread_name("x-1"), "vl-x-1");

  std::string seen;
  auto id = start_job(f.app, JobKind::Scan, "/img", std::nullopt, [&](const AppPtr& app, const JobPtr& job) {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    seen = name;
    finish_job(*app, *job, JobState::Done);
  });
  ASSERT_TRUE(id);
  // The worker writes seen before it finishes the job, so waiting for the done event makes it
  // ready to read.
  f.sink->wait_done(*id);
  EXPECT_EQ(seen, job_thread_name(*id));
}

TEST(JobTableTest, ListingIsNewestFirstAndStable) {
  Fixture f;
  EXPECT_TRUE(list_jobs_sorted(*f.app).empty());
  // b and d tie at 300, which leaves c (200) and a (100) with fixed places at the end.
  const std::vector<std::pair<std::string, int64_t>> jobs = {{"a", 100}, {"b", 300}, {"c", 200}, {"d", 300}};
  for (const auto& [id, started] : jobs) {
    JobPtr job = new_job(id, JobKind::Scan, "/img", std::nullopt);
    // The start time is replaced before the job is registered, while nothing else can reach it.
    // These jobs are never launched.
    job->status.started_at = started;
    register_job(*f.app, job);
  }
  const auto listed = list_jobs_sorted(*f.app);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].started_at, 300);
  EXPECT_EQ(listed[1].started_at, 300);
  EXPECT_EQ(listed[2].job_id, "c");
  EXPECT_EQ(listed[3].job_id, "a");
  // Equal start times keep the table's own order.
  std::vector<std::string> table_order;
  // The tied jobs' order is read from the table instead of being assumed to be b, then d.
  for (const auto& job : f.app->all_jobs())
    if (job->status.started_at == 300) table_order.push_back(job->id);
  EXPECT_EQ(listed[0].job_id, table_order[0]);
  EXPECT_EQ(listed[1].job_id, table_order[1]);
}

TEST(JobTableTest, InitialStatus) {
  JobPtr job = new_job("recover-5-3", JobKind::Recover, "/dev/sdb", "scan-5-1");
  const JobStatus s = job_status_snapshot(*job);
  EXPECT_EQ(s.job_id, "recover-5-3");
  EXPECT_EQ(s.kind, JobKind::Recover);
  EXPECT_EQ(s.state, JobState::Running);
  EXPECT_EQ(s.parent_job, "scan-5-1");
  EXPECT_EQ(s.source_path, "/dev/sdb");
  EXPECT_GT(s.started_at, 0);
  // Tests whether each optional is set at all, so an empty results list would fail here too.
  EXPECT_FALSE(s.progress || s.results || s.error || s.finished_at || s.surface || s.output_path || s.imaging);
}

}  // namespace
}  // namespace vl::app
