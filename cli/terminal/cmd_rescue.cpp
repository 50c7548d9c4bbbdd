// `vellarn-cli rescue SOURCE DESTINATION [--allow-same-disk]`: what the rescue folder's start
// script runs. It scans the source read-only with every native engine and recovers everything
// found into DESTINATION through the application's own scan and recover jobs (so with the same destination checks), then writes the recovery report as
// HTML and CSV beside the files. A missing DESTINATION folder is created once its parent
// passes the same checks. Ctrl+C cancels the running scan (what was found is still saved) or
// the running save; the source is never written. One JSON line per step, the last with
// "seconds".
#include <csignal>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "app/destination.h"
#include "app/jobs.h"
#include "app/recover_job.h"
#include "app/scan_job.h"
#include "domain/json/writer.h"
#include "engine/format_validator.h"
#include "engine/registry.h"
#include "reporting/job_report.h"
#include "terminal/command.h"

namespace {

namespace fsys = std::filesystem;

constexpr const char* kUsage = "SOURCE DESTINATION [--allow-same-disk]";
constexpr const char* kReportStem = "vellarn-report";

std::atomic<bool> g_interrupted{false};

extern "C" void on_interrupt(int) { g_interrupted.store(true); }

// Keeps the final status of each job and wakes the waiting thread.
class DoneSink final : public vl::app::JobEventSink {
 public:
  void progress(const std::string&, const vl::JobProgress&, uint64_t) override {}
  void paused(const vl::app::JobStatus&) override {}
  void done(const vl::app::JobStatus& status) override {
    {
      std::lock_guard lock(mu_);
      done_.emplace(status.job_id, status);
    }
    cv_.notify_all();
  }
  // Waits for the job's end; a Ctrl+C in the meantime cancels it (once).
  vl::app::JobStatus wait(const vl::app::App& app, const std::string& job_id) {
    std::unique_lock lock(mu_);
    bool cancelled = false;
    while (!done_.contains(job_id)) {
      cv_.wait_for(lock, std::chrono::milliseconds(200));
      if (!cancelled && g_interrupted.exchange(false)) {
        cancelled = true;
        lock.unlock();
        (void)vl::app::cancel_job(app, job_id);
        lock.lock();
      }
    }
    return done_.at(job_id);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, vl::app::JobStatus> done_;
};

int refuse(const vl::DomainError& error) {
  return vl::terminal::fail(std::string(vl::error_kind_code(error.kind)) + ": " + error.message);
}

void print_job_line(std::string_view step, const vl::app::JobStatus& status) {
  vl::json::Writer w;
  w.begin_object();
  w.member("step", step);
  w.member("job_id", status.job_id);
  w.member("state", vl::app::job_state_name(status.state));
  w.member("candidates_found", status.candidates_found);
  if (status.results) {
    std::map<std::string, uint64_t> outcomes;
    uint64_t bytes = 0;
    for (const auto& r : *status.results) {
      ++outcomes[std::string(vl::recovery_outcome_text(r.outcome))];
      bytes += r.bytes_written;
    }
    w.key("outcomes");
    w.begin_object();
    for (const auto& [name, count] : outcomes) w.member(name, count);
    w.end_object();
    w.member("bytes_written", bytes);
  }
  if (status.error) w.member("error", *status.error);
  w.end_object();
  vl::terminal::print_line(w.text());
}

int run_rescue(const vl::terminal::Args& input) {
  vl::terminal::Stopwatch watch;
  vl::terminal::Args args = input;
  bool allow_same_disk = false;
  if (auto it = std::find(args.begin(), args.end(), "--allow-same-disk"); it != args.end()) {
    allow_same_disk = true;
    args.erase(it);
  }
  if (args.size() != 2) return vl::terminal::usage_error(std::string("rescue ") + kUsage);
  const std::string& source = args[0];
  const std::string& destination = args[1];

  auto registry = std::make_shared<const vl::engine::EngineRegistry>(
      vl::engine::build_native_registry(vl::engine::make_format_validator()));
  auto sink = std::make_shared<DoneSink>();
  vl::app::AppPtr app = vl::app::new_app(registry, std::nullopt, sink);

  // A folder that does not exist yet is made only where the checks allow one.
  std::error_code ec;
  if (!fsys::exists(destination, ec)) {
    const std::string parent = fsys::absolute(destination, ec).parent_path().string();
    const auto verdict = vl::app::check_destination_core(*app, source, parent, allow_same_disk);
    if (auto allowed = vl::safety::require_allowed(app->host, parent, verdict); !allowed) return refuse(allowed.error());
    if (!fsys::create_directory(destination, ec)) return vl::terminal::fail("cannot create " + destination + ": " + ec.message());
  }

  std::signal(SIGINT, on_interrupt);
  vl::app::ScanRequest scan_request;
  scan_request.path = source;
  scan_request.includeLive = true;
  auto scan_id = vl::app::start_scan_job(app, scan_request);
  if (!scan_id) return refuse(scan_id.error());
  const vl::app::JobStatus scan = sink->wait(*app, *scan_id);
  print_job_line("scan", scan);
  if (scan.state == vl::app::JobState::Failed) return vl::terminal::fail("scan failed: " + scan.error.value_or(""));

  vl::app::RecoverRequest recover_request;
  recover_request.jobId = *scan_id;
  recover_request.destDir = destination;
  recover_request.allMatching = true;
  recover_request.allowSameDisk = allow_same_disk;
  auto recover_id = vl::app::start_recover_job(app, recover_request);
  if (!recover_id) return refuse(recover_id.error());
  const vl::app::JobStatus recover = sink->wait(*app, *recover_id);
  print_job_line("recover", recover);

  vl::json::Writer w;
  w.begin_object();
  w.key("reports");
  w.begin_array();
  for (const char* format : {"html", "csv"}) {
    const std::string path = (fsys::path(destination) / (std::string(kReportStem) + "." + format)).string();
    auto written = vl::reporting::export_job_report(*app, *recover_id, format, path, false);
    if (!written) return refuse(written.error());
    w.string(*written);
  }
  w.end_array();
  w.key("seconds");
  w.number(watch.seconds());
  w.end_object();
  vl::terminal::print_line(w.text());
  return recover.state == vl::app::JobState::Failed ? 1 : 0;
}

vl::terminal::Registration reg{"rescue", kUsage, run_rescue};

}  // namespace
