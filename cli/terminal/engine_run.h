// What `scan` and `recover` share: choosing engines by id and running the application's own
// scan and recover jobs with them, as the page does, waiting for each to end.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/events.h"
#include "app/job.h"
#include "app/scan_job.h"
#include "engine/registry.h"
#include "terminal/command.h"

namespace vl::terminal {

struct EngineRunArgs {
  std::vector<engine::EnginePtr> engines;  // in the order --engines names them
  app::ScanRequest request;                // all but the path
};

// The engines a run chooses from: the native ones alone when --engines (left in args) names
// none other or is absent, else every engine, adapters found by tool discovery included.
// Discovery starts each tool it finds to ask its version, which a native run has no use for.
engine::EngineRegistry run_engine_registry(const Args& args);

// Takes --engines a,b (default: every native engine), --mode, --staging and --live from args.
// Returns an error text on a bad option.
std::string take_engine_run_args(Args& args, const engine::EngineRegistry& registry, EngineRunArgs& out);

// Names the source in the request (as an absolute path, which the adapters hand to their
// tools), and gives the adapters --staging DIR (taken from args earlier) or a fresh folder
// under the temporary directory when an adapter was chosen and no staging folder was given.
// Staged files are left in place.
std::string prepare_scan_request(EngineRunArgs& run, const std::string& source_path);

// Keeps the final status of every job that ends, for a caller waiting on one.
class JobEndWaiter final : public app::JobEventSink {
 public:
  void progress(const std::string&, const JobProgress&, uint64_t) override {}
  void paused(const app::JobStatus&) override {}
  void done(const app::JobStatus& status) override;
  // Blocks until the job has ended; its final status.
  app::JobStatus wait(const std::string& job_id);
  // From now on a job that ends stays in its done event (so goes on to nothing after its end,
  // such as a scan's content check) until resume(): a caller that lists the results takes
  // them first, as a page woken by the event would if it came first.
  void hold_at_end();
  void resume();

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::string, app::JobStatus> done_;
  bool hold_ = false;
};

// Resumes the waiter's held jobs when it goes, unless resumed before.
class ResumeAtExit {
 public:
  explicit ResumeAtExit(JobEndWaiter& waiter) : waiter_(waiter) {}
  ResumeAtExit(const ResumeAtExit&) = delete;
  ResumeAtExit& operator=(const ResumeAtExit&) = delete;
  ~ResumeAtExit() { waiter_.resume(); }

 private:
  JobEndWaiter& waiter_;
};

// An App without a data directory whose registry holds the chosen engines (natives and
// adapters in their groups, in the order chosen) and the full registry's validators, with
// the waiter as its event sink.
app::AppPtr run_app(const EngineRunArgs& run, const engine::EngineRegistry& full,
                      const std::shared_ptr<JobEndWaiter>& waiter);

// Shuts the App's executor down (jobs cancelled and waited for), so that the process ends
// with no job task still letting go of the App.
void release_run_app(app::AppPtr app);

// Shuts the App's executor down as release_run_app does, writes out every line printed,
// then ends the process with code at once. Once no job runs and the output is out, nothing
// is left to do but let go of memory (a large scan's set, the engines' tables, the classifier
// runtime's statics), which the end of the process does in one go.
[[noreturn]] void end_after_jobs(app::AppPtr app, int code);

// {"summaries": [...], "engine_failures": [...], "candidates": N, ..., "seconds": s}: the scan
// job's summaries and failures; extra members (already written as `"key":value` pairs) go
// before "seconds".
void print_run_line(const app::JobStatus& scan, uint64_t candidates, const std::string& extra, double seconds);

}  // namespace vl::terminal
