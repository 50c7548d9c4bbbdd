/*
 * Turns a command's engine options into a scan request and an App that holds just the chosen
 * engines, then waits for its jobs and prints the closing line. Options are parsed first, since
 * that also strips them from the arguments and leaves SOURCE; the request is then prepared and the
 * App built around a JobEndWaiter. The waiter is the state shared between threads: the job side
 * reports an end through it and the command's thread blocks on it.
 */
#include "terminal/engine_run.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <sstream>

#include "app/app.h"
#include "domain/json/error_json.h"
#include "domain/json/records_json.h"
#include "domain/json/writer.h"
#include "engine/adapters/build_registry.h"
#include "engine/format_validator.h"

namespace vl::terminal {

namespace {

// The ids of "--engines a,b".
std::vector<std::string> engine_ids(const std::string& option_value) {
  std::vector<std::string> ids;
  std::stringstream list(option_value);
  // An empty item between commas is kept: "a,,b" gives "a", "" and "b", while "a," gives only "a".
  for (std::string id; std::getline(list, id, ',');) ids.push_back(id);
  return ids;
}

// The engine of that id in the groups, or null.
engine::EnginePtr find_engine(std::initializer_list<const std::vector<engine::EnginePtr>*> groups,
                              const std::string& id) {
  for (const auto* group : groups) {
    for (const auto& e : *group) {
      if (e->id() == id) return e;
    }
  }
  return nullptr;
}

}  // namespace

// Must see the arguments before take_engine_run_args removes "--engines". The registry with
// adapters is built only when some id is not a native engine's; an id unknown to both is reported
// later, by take_engine_run_args.
engine::EngineRegistry run_engine_registry(const Args& args) {
  engine::EngineRegistry native = engine::build_native_registry(engine::make_format_validator());
  const auto option = std::find(args.begin(), args.end(), "--engines");
  if (option == args.end() || option + 1 == args.end()) return native;
  for (const std::string& id : engine_ids(*(option + 1))) {
    if (!find_engine({&native.native_engines}, id)) return engine::adapters::build_engine_registry();
  }
  return native;
}

// Returns an empty string on success, else the message to print. Consumed options leave args, so
// callers can then check how many positional arguments remain.
std::string take_engine_run_args(Args& args, const engine::EngineRegistry& registry, EngineRunArgs& out) {
  const std::string engines = take_option(args, "--engines");
  const std::string mode_text = take_option(args, "--mode", "recommended");
  const std::string staging = take_option(args, "--staging");
  if (!staging.empty()) out.request.stagingDir = staging;
  if (auto it = std::find(args.begin(), args.end(), "--live"); it != args.end()) {
    out.request.includeLive = true;
    args.erase(it);
  }
  const auto mode = parse_scan_mode(mode_text);
  if (!mode) return "unknown mode: " + mode_text;
  out.request.mode = *mode;
  if (engines.empty()) {
    out.engines = registry.native_engines;
    return {};
  }
  for (const std::string& id : engine_ids(engines)) {
    engine::EnginePtr found = find_engine({&registry.native_engines, &registry.adapter_engines}, id);
    if (!found) return "unknown engine: " + id;
    out.engines.push_back(std::move(found));
  }
  return {};
}

namespace {

bool is_adapter(const engine::EnginePtr& e) { return e->track() == EngineTrack::A; }

}  // namespace

std::string prepare_scan_request(EngineRunArgs& run, const std::string& source_path) {
  std::error_code ec;
  run.request.path = std::filesystem::absolute(source_path, ec).string();
  if (ec) return ec.message();
  const bool adapters = std::any_of(run.engines.begin(), run.engines.end(), is_adapter);
  // The scan job runs the registry's adapters only when the request asks for more than the
  // automatic choice.
  run.request.engines = adapters ? app::EngineChoice::Advanced : app::EngineChoice::Auto;
  if (!adapters || run.request.stagingDir) return {};
  // mkdtemp replaces the X's in place, so the string holds the real folder name afterwards.
  std::string folder = (std::filesystem::temp_directory_path(ec) / "vl-bench-staging-XXXXXX").string();
  if (ec || !::mkdtemp(folder.data())) return "cannot create a staging folder";
  run.request.stagingDir = folder;
  return {};
}

// The status is stored before the hold, and waiting releases the mutex, so wait() can return the
// result while the reporting thread is still kept here until resume().
void JobEndWaiter::done(const app::JobStatus& status) {
  std::unique_lock lock(mutex_);
  done_.insert_or_assign(status.job_id, status);
  ended_.notify_all();
  ended_.wait(lock, [&] { return !hold_; });
}

void JobEndWaiter::hold_at_end() {
  std::lock_guard lock(mutex_);
  hold_ = true;
}

void JobEndWaiter::resume() {
  {
    std::lock_guard lock(mutex_);
    hold_ = false;
  }
  ended_.notify_all();
}

// Statuses stay in the map, so a job that ended before this call returns at once.
app::JobStatus JobEndWaiter::wait(const std::string& job_id) {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return done_.contains(job_id); });
  return done_.at(job_id);
}

app::AppPtr run_app(const EngineRunArgs& run, const engine::EngineRegistry& full,
                      const std::shared_ptr<JobEndWaiter>& waiter) {
  auto chosen = std::make_shared<engine::EngineRegistry>();
  for (const auto& e : run.engines) (is_adapter(e) ? chosen->adapter_engines : chosen->native_engines).push_back(e);
  chosen->validator = full.validator;
  chosen->media_probe = full.media_probe;
  chosen->verdicts = full.verdicts;
  return app::new_app(std::move(chosen), std::nullopt, waiter);
}

void release_run_app(app::AppPtr app) {
  // The executor's shutdown waits for every job's task, so none still holds the App when it goes.
  app->executor.shutdown();
}

// _Exit skips destructors and stdio flushing, so the jobs are finished and buffered output is
// written out by hand first.
void end_after_jobs(app::AppPtr app, int code) {
  app->executor.shutdown();
  flush_candidate_lines();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// extra is bare JSON members without braces, or empty.
void print_run_line(const app::JobStatus& scan, uint64_t candidates, const std::string& extra, double seconds) {
  json::Writer w;
  w.begin_object();
  w.key("summaries");
  w.begin_array();
  for (const auto& s : scan.summaries) json::write_scan_summary(w, s);
  w.end_array();
  json::write_engine_failure(w, scan.engine_failures);
  w.member("candidates", candidates);
  w.member("bytes_read", process_bytes_read());
  w.key("seconds");
  w.number(seconds);
  w.end_object();
  std::string text = w.take();
  // Searching from the end skips any "seconds" key inside the summaries: extra "x":1 yields
  // ...,"x":1,"seconds":2}.
  if (!extra.empty()) text.insert(text.rfind(",\"seconds\""), "," + extra);
  print_line(text);
}

}  // namespace vl::terminal
