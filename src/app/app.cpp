/*
 * Keeps the state that commands and job threads share, giving each group of data its own mutex so
 * that work on one does not block another. Getters return copies or shared handles taken under the
 * lock, so a caller can go on using the result after the lock is released. Start-up goes through
 * new_app, which builds the App and subscribes the write of held-back settings to job ends.
 * Unlocked mappings follow a fixed order: remembered first, then held by each job that reads them,
 * then released until the last hold is gone. The closing functions collect the engine descriptions
 * and write them as JSON.
 */
#include "app/app.h"
#include "domain/version.h"

#include <limits>

#include "app/settings_commands.h"

#include "domain/json/report_json.h"
#include "platform/file_system.h"

namespace vl::app {

// Members are initialised in the order the class declares them, so settings_ can read data_dir,
// which by then holds the value moved out of dir. A null sink becomes a NullEventSink, so events
// is never null. host and executor are kept as references: objects passed in through environment
// must outlive the App.
App::App(engine::EngineRegistryPtr engine_set, std::optional<std::string> dir, std::shared_ptr<JobEventSink> sink,
         AppEnvironment environment)
    : data_dir(std::move(dir)),
      engines(std::move(engine_set)),
      events(sink ? std::move(sink) : std::make_shared<NullEventSink>()),
      host(environment.host ? *environment.host : platform::system_storage()),
      clock(environment.clock ? std::move(environment.clock)
                              : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      executor(environment.executor ? *environment.executor : platform::Executor::process()),
      settings_(data_dir ? read_settings_file(*data_dir) : default_settings()) {}

uint64_t App::next_job_number() {
  uint64_t n = job_seq_.load();
  // A failed exchange reloads n with the current value, so two threads never get the same number
  // below the limit. From 0 the counter goes to 1 and 1 is returned; once it holds the largest
  // value the loop ends at once and that value is returned again on each call.
  while (n < std::numeric_limits<uint64_t>::max() && !job_seq_.compare_exchange_weak(n, n + 1)) {
  }
  return n < std::numeric_limits<uint64_t>::max() ? n + 1 : n;
}

void App::put_job(JobPtr job) {
  if (!job) return;
  std::unique_lock lock(jobs_mutex_);
  // The key is copied first, so it does not depend on the handle that is moved into the table.
  const std::string id = job->id;
  jobs_.insert_or_assign(id, std::move(job));
}

JobPtr App::find_job(const std::string& job_id) const {
  std::shared_lock lock(jobs_mutex_);
  auto it = jobs_.find(job_id);
  return it == jobs_.end() ? nullptr : it->second;
}

std::vector<JobPtr> App::all_jobs() const {
  std::shared_lock lock(jobs_mutex_);
  std::vector<JobPtr> out;
  out.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_) out.push_back(job);
  return out;
}

size_t App::job_count() const {
  std::shared_lock lock(jobs_mutex_);
  return jobs_.size();
}

void App::subscribe_job_ends(JobEndObserver observer) {
  std::lock_guard lock(job_end_mutex_);
  job_end_observers_.push_back(std::move(observer));
}

void App::notify_job_end(const JobStatus& final_status) {
  std::vector<JobEndObserver> observers;
  {
    std::lock_guard lock(job_end_mutex_);
    // Calling from a copy lets an observer subscribe another without deadlocking on this mutex;
    // the new one is first called at the next job end.
    observers = job_end_observers_;
  }
  for (const auto& observer : observers) observer(*this, final_status);
}

Settings App::settings_snapshot() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

void App::store_settings(Settings settings, bool held) {
  std::lock_guard lock(settings_mutex_);
  settings_ = std::move(settings);
  settings_write_held_ = held;
}

bool App::settings_write_held() const {
  std::lock_guard lock(settings_mutex_);
  return settings_write_held_;
}

void App::clear_settings_write_held() {
  std::lock_guard lock(settings_mutex_);
  settings_write_held_ = false;
}

std::optional<RaidConfig> App::virtual_source(const std::string& lower_id) const {
  std::shared_lock lock(virtual_sources_mutex_);
  auto it = virtual_sources_.find(lower_id);
  if (it == virtual_sources_.end()) return std::nullopt;
  return it->second;
}

void App::put_virtual_source(std::string lower_id, RaidConfig config) {
  std::unique_lock lock(virtual_sources_mutex_);
  virtual_sources_.insert_or_assign(std::move(lower_id), std::move(config));
}

std::vector<std::pair<std::string, RaidConfig>> App::virtual_sources() const {
  std::shared_lock lock(virtual_sources_mutex_);
  return {virtual_sources_.begin(), virtual_sources_.end()};
}

std::optional<App::TargetCache> App::target_cache() const {
  std::lock_guard lock(target_cache_mutex_);
  return target_cache_;
}

void App::store_target_cache(TargetCache cache) {
  std::lock_guard lock(target_cache_mutex_);
  target_cache_ = std::move(cache);
}

void App::store_unsaved_listing(UnsavedListing listing) {
  std::lock_guard lock(unsaved_listing_mutex_);
  unsaved_listing_ = std::move(listing);
}

std::optional<App::UnsavedListing> App::unsaved_listing() const {
  std::lock_guard lock(unsaved_listing_mutex_);
  return unsaved_listing_;
}

void App::remember_unlocked_mapping(const std::string& mapped_path, const std::string& volume_path) {
  std::lock_guard lock(unlocked_mutex_);
  // A path remembered again gets the new volume path but keeps its count of users; a new entry
  // starts at zero.
  unlocked_[mapped_path].volume_path = volume_path;
}

std::optional<std::string> App::unlocked_volume_of(const std::string& mapped_path) const {
  std::lock_guard lock(unlocked_mutex_);
  const auto it = unlocked_.find(mapped_path);
  if (it == unlocked_.end()) return std::nullopt;
  return it->second.volume_path;
}

// Empties the table whatever the user counts are, so a later release of one of these paths finds
// nothing and returns no volume.
std::vector<std::string> App::take_unlocked_mappings() const {
  std::lock_guard lock(unlocked_mutex_);
  std::vector<std::string> out;
  for (const auto& [mapped, entry] : unlocked_) out.push_back(mapped);
  unlocked_.clear();
  return out;
}

namespace {

// The path with every link resolved, for telling two names of one device apart from two
// devices; the path itself where it cannot be resolved.
std::string resolved_path(const std::string& path) { return platform::resolve_path(path).value_or(path); }

}  // namespace

std::optional<std::string> App::hold_unlocked_mapping(const std::string& source_path) {
  std::lock_guard lock(unlocked_mutex_);
  if (unlocked_.empty()) return std::nullopt;
  const std::string source = resolved_path(source_path);
  for (auto& [mapped, entry] : unlocked_) {
    // Equal names match without resolving the mapped path; links are followed only when the names
    // differ.
    if (mapped != source_path && resolved_path(mapped) != source) continue;
    ++entry.users;
    // Gives the table's own key, not source_path, because release_unlocked_mapping looks up by
    // exact path.
    return mapped;
  }
  return std::nullopt;
}

std::optional<std::string> App::release_unlocked_mapping(const std::string& mapped_path) {
  std::lock_guard lock(unlocked_mutex_);
  const auto it = unlocked_.find(mapped_path);
  // The check for zero also keeps the unsigned count from wrapping round.
  if (it == unlocked_.end() || it->second.users == 0) return std::nullopt;
  // With two holds, the first release leaves 1 and returns nothing; the second reaches 0 and
  // returns the volume path.
  if (--it->second.users > 0) return std::nullopt;
  // Moved out before the erase destroys the entry that owns it.
  std::string volume = std::move(it->second.volume_path);
  unlocked_.erase(it);
  return volume;
}

void App::store_thumb_listing(lostwork::ThumbnailListing listing) {
  std::lock_guard lock(thumb_listing_mutex_);
  thumb_listing_ = std::move(listing);
}

AppPtr new_app(engine::EngineRegistryPtr engines, std::optional<std::string> data_dir,
               std::shared_ptr<JobEventSink> events, AppEnvironment environment) {
  // app_info_core dereferences the registry unchecked, so a null one is replaced by an empty one.
  if (!engines) engines = std::make_shared<const engine::EngineRegistry>();
  auto app = std::make_shared<App>(std::move(engines), std::move(data_dir), std::move(events), std::move(environment));
  // A settings change held back while a job read the data folder's volume is written when
  // that job ends.
  app->subscribe_job_ends([](App& a, const JobStatus&) { write_held_settings(a); });
  return app;
}

AppInfo app_info_core(const App& app) {
  AppInfo info;
  info.version = std::string(vl::kVersion);
  info.platform = std::string(kPlatformText);
  for (const auto& engine : app.engines->native_engines)
    if (engine) info.engines.push_back(engine->describe());
  for (const auto& engine : app.engines->adapter_engines)
    if (engine) info.engines.push_back(engine->describe());
  info.engines.push_back(engine::describe_engine_registry(*app.engines));
  return info;
}

void write_app_info(json::Writer& w, const AppInfo& info) {
  w.begin_object();
  w.member("version", std::string_view(info.version));
  w.member("platform", std::string_view(info.platform));
  w.key("engines");
  w.begin_array();
  for (const auto& engine : info.engines) json::write_engine_descriptor(w, engine);
  w.end_array();
  w.member("is_elevated", info.is_elevated);
  w.key("build");
  w.begin_object();
  w.key("signed");
  // An unknown signing state is written as null, which keeps it distinct from false.
  if (info.build.signed_build)
    w.boolean(*info.build.signed_build);
  else
    w.null();
  w.member("commit", std::string_view(info.build.commit));
  w.end_object();
  w.end_object();
}

}  // namespace vl::app
