// The job table under load: batches of 10,000 short jobs started and finished (each on its own
// detached thread), and 8 jobs reporting 1,000 times a second in all through the progress
// throttle. Counters show that threads return to where they were once the jobs end, what a
// finished job keeps in memory (jobs stay listed for the whole run), and how many events
// reach the page per job and second.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/jobs.h"
#include "app/progress.h"

namespace {

using namespace std::chrono_literals;

size_t thread_count() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

class CountingSink final : public vl::app::JobEventSink {
 public:
  void progress(const std::string&, const vl::JobProgress&, uint64_t) override { ++progress_events; }
  void done(const vl::app::JobStatus&) override {
    {
      std::lock_guard lock(mu_);
      ++done_;
    }
    cv_.notify_all();
  }
  void paused(const vl::app::JobStatus&) override {}
  void wait_done(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ >= n; });
  }
  std::atomic<uint64_t> progress_events{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t done_ = 0;
};

// Waits until the detached job threads have gone (they end right after their done event).
void settle_threads(size_t baseline) {
  for (int i = 0; i < 2000 && thread_count() > baseline; ++i) std::this_thread::sleep_for(1ms);
}

void BM_StartFinishJobs(benchmark::State& state) {
  const auto jobs = static_cast<size_t>(state.range(0));
  auto sink = std::make_shared<CountingSink>();
  auto app = vl::app::new_app(nullptr, std::nullopt, sink);
  const size_t threads_before = thread_count();
  size_t started = 0;
  const long rss_before = rss_kib();
  for (auto _ : state) {
    for (size_t i = 0; i < jobs; ++i) {
      auto id = vl::app::start_job(app, vl::app::JobKind::Surface, "/dev/null", std::nullopt,
                                   [](const vl::app::AppPtr& a, const vl::app::JobPtr& j) {
                                     vl::app::finish_job(*a, *j, vl::app::JobState::Done);
                                   });
      if (!id) state.SkipWithError(id.error().message.c_str());
    }
    started += jobs;
    sink->wait_done(started);
  }
  settle_threads(threads_before);
  state.counters["jobs_per_s"] = benchmark::Counter(static_cast<double>(started), benchmark::Counter::kIsRate);
  state.counters["threads_left"] = static_cast<double>(thread_count()) - static_cast<double>(threads_before);
  // What each finished job keeps (its table entry and status), measured over the whole run.
  state.counters["kib_per_1000_jobs"] =
      static_cast<double>(rss_kib() - rss_before) * 1000.0 / static_cast<double>(std::max<size_t>(started, 1));
  state.counters["jobs_listed"] = static_cast<double>(vl::app::list_jobs_sorted(*app).size());
}
BENCHMARK(BM_StartFinishJobs)->Arg(10'000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThrottledProgress(benchmark::State& state) {
  constexpr int kJobs = 8;
  constexpr auto kRun = 2s;
  constexpr auto kEvery = 8ms;  // 125 reports a second per job, 1,000 in all
  auto sink = std::make_shared<CountingSink>();
  auto app = vl::app::new_app(nullptr, std::nullopt, sink);
  const size_t threads_before = thread_count();
  uint64_t reports = 0;
  size_t rounds = 0;
  for (auto _ : state) {
    ++rounds;
    std::atomic<uint64_t> sent{0};
    for (int j = 0; j < kJobs; ++j) {
      auto id = vl::app::start_job(app, vl::app::JobKind::Scan, "/dev/null", std::nullopt,
                                   [&](const vl::app::AppPtr& a, const vl::app::JobPtr& job) {
                                     auto reporter = vl::app::scan_progress_callback(*a, *job);
                                     const auto end = std::chrono::steady_clock::now() + kRun;
                                     uint64_t n = 0;
                                     for (auto next = std::chrono::steady_clock::now(); next < end; next += kEvery) {
                                       std::this_thread::sleep_until(next);
                                       reporter->report(vl::JobProgress{vl::JobPhase::Carving, "bench", ++n, 0, 0, 0});
                                     }
                                     sent += n;
                                     vl::app::finish_job(*a, *job, vl::app::JobState::Done);
                                   });
      if (!id) state.SkipWithError(id.error().message.c_str());
    }
    sink->wait_done(static_cast<size_t>(kJobs) * rounds);
    reports += sent.load();
  }
  settle_threads(threads_before);
  const double seconds = std::chrono::duration<double>(kRun).count() * static_cast<double>(state.iterations());
  state.counters["reports_per_s"] = static_cast<double>(reports) / seconds;
  state.counters["events_per_job_s"] = static_cast<double>(sink->progress_events.load()) / seconds / kJobs;
  state.counters["threads_left"] = static_cast<double>(thread_count()) - static_cast<double>(threads_before);
}
BENCHMARK(BM_ThrottledProgress)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
