// `vellarn-cli scan SOURCE [--engines a,b] [--mode recommended|metadata_first|deep_signature] [--live]
// [--wait-check]`: runs the application's scan job with the chosen engines (default: every
// native engine), as the page starts it, and waits for it to end (with --wait-check, also for
// the content check that goes on after the end). Then each candidate of the job's merged set
// is one JSON line, in the set's order; the last line holds the engines' summaries, their
// failures, the candidate count, "scan_seconds" (start to the job's end) and "seconds".
// Deleted files only, unless --live.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "app/jobs.h"
#include "app/scan_job.h"
#include "engine/registry.h"
#include "terminal/command.h"
#include "terminal/engine_run.h"

namespace {

constexpr const char* kUsage =
    "SOURCE [--engines a,b] [--staging DIR] [--mode recommended|metadata_first|deep_signature] [--live] "
    "[--wait-check]";

int run_scan(const vl::terminal::Args& input) {
  vl::terminal::Stopwatch watch;
  vl::terminal::Args args = input;
  bool wait_check = false;
  if (auto it = std::find(args.begin(), args.end(), "--wait-check"); it != args.end()) {
    wait_check = true;
    args.erase(it);
  }
  const auto registry = vl::terminal::run_engine_registry(args);
  vl::terminal::EngineRunArgs run;
  if (auto bad = vl::terminal::take_engine_run_args(args, registry, run); !bad.empty()) return vl::terminal::fail(bad);
  if (args.size() != 1) return vl::terminal::usage_error(std::string("scan ") + kUsage);
  if (auto bad = vl::terminal::prepare_scan_request(run, args[0]); !bad.empty()) return vl::terminal::fail(bad);

  auto waiter = std::make_shared<vl::terminal::JobEndWaiter>();
  auto app = vl::terminal::run_app(run, registry, waiter);
  // Unless it is waited for, the content check that follows the scan's end starts once the
  // lines below have been listed, as it does after a page's listing that holds the results.
  if (!wait_check) waiter->hold_at_end();
  const vl::terminal::ResumeAtExit resume(*waiter);
  const auto id = vl::app::start_scan_job(app, run.request);
  if (!id) return vl::terminal::fail(vl::format_domain_error(id.error()));
  const vl::app::JobStatus status = waiter->wait(*id);
  if (status.state == vl::app::JobState::Failed) return vl::terminal::fail(status.error.value_or("scan failed"));
  const double scan_seconds = watch.seconds();
  auto job = vl::app::find_job(*app, *id);
  if (!job) return vl::terminal::fail(vl::format_domain_error(job.error()));
  if (wait_check) {
    for (;;) {
      const auto check = vl::app::job_status_snapshot(**job).content_check;
      if (!check || check->pending == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  uint64_t printed = 0;
  {
    std::shared_lock lock((*job)->results_mutex);
    waiter->resume();
    const auto& all = (*job)->results.set.candidates;
    vl::terminal::print_candidates(all);
    printed = all.size();
    // The process ends here: a check not waited for is called off before it starts, rather
    // than begun and then waited for at the end.
    if (!wait_check) (*job)->request_cancel();
  }
  vl::terminal::print_run_line(status, printed, "\"scan_seconds\":" + std::to_string(scan_seconds), watch.seconds());
  vl::terminal::end_after_jobs(std::move(app), 0);
}

vl::terminal::Registration reg{"scan", kUsage, run_scan};

}  // namespace
