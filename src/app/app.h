// The one application state of a process: data directory, engines, event sink, the job table,
// the settings and the virtual RAID sets. Built once at start-up and shared by every command
// and every job thread (jobs hold a shared handle, so it outlives them).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/events.h"
#include "app/job.h"
#include "app/settings.h"
#include "diagnostics/target.h"
#include "domain/engine_info.h"
#include "domain/json/writer.h"
#include "domain/raid_config.h"
#include "engine/classifier/content_model.h"
#include "engine/registry.h"
#include "lostwork/thumbcache.h"
#include "lostwork/unsaved.h"
#include "platform/executor.h"
#include "platform/storage_host.h"

namespace vl::app {

inline constexpr std::string_view kPlatformText = "linux-x86_64";

// The monotonic clock of the progress throttle; tests inject their own.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// What tests and tools may replace; the defaults are the running system.
struct AppEnvironment {
  const platform::StorageHost* host = nullptr;  // null: platform::system_storage()
  MonotonicClock clock;                         // empty: std::chrono::steady_clock::now
  platform::Executor* executor = nullptr;       // null: platform::Executor::process()
};

class App {
 public:
  App(engine::EngineRegistryPtr engines, std::optional<std::string> data_dir, std::shared_ptr<JobEventSink> events,
      AppEnvironment environment);

  // Fixed after construction, read without locks.
  const std::optional<std::string> data_dir;
  const engine::EngineRegistryPtr engines;
  const std::shared_ptr<JobEventSink> events;
  const platform::StorageHost& host;
  const MonotonicClock clock;
  // Where jobs and blocking command bodies run.
  platform::Executor& executor;

  // The job table: every job of this run, never pruned.
  // The next job number of this process (the first is 1); stops at the largest value.
  uint64_t next_job_number();
  // Inserts the job under its id (an entry with the same id is replaced).
  void put_job(JobPtr job);
  // The job of that id; null when there is none.
  JobPtr find_job(const std::string& job_id) const;
  // Every job, in the table's order.
  std::vector<JobPtr> all_jobs() const;
  size_t job_count() const;

  // Observers of job ends, called in the order they subscribed, after the job's done event, on
  // the thread that ended the job, with no lock of the App held.
  using JobEndObserver = std::function<void(App& app, const JobStatus& final_status)>;
  void subscribe_job_ends(JobEndObserver observer);
  void notify_job_end(const JobStatus& final_status);

  // The settings in memory; a copy.
  Settings settings_snapshot() const;
  // Replaces the settings; `held`: a change kept in memory because the data directory lay on a
  // running job's source, written when that suspension ends.
  void store_settings(Settings settings, bool held);
  bool settings_write_held() const;
  void clear_settings_write_held();
  // Runs f with the settings file to itself: every update and every write of settings.json
  // goes through here, so the file never ends up older than memory.
  template <typename F>
  auto with_settings_file(F&& f) {
    std::lock_guard lock(settings_file_mutex_);
    return std::forward<F>(f)();
  }

  // The virtual RAID sets, keyed by id in ASCII lower case.
  std::optional<RaidConfig> virtual_source(const std::string& lower_id) const;
  void put_virtual_source(std::string lower_id, RaidConfig config);
  std::vector<std::pair<std::string, RaidConfig>> virtual_sources() const;

  // The last successful target listing and when it was taken (App::clock).
  struct TargetCache {
    std::chrono::steady_clock::time_point captured;
    std::vector<diagnostics::Target> targets;
  };
  std::optional<TargetCache> target_cache() const;
  void store_target_cache(TargetCache cache);
  // The overview behind list_targets; tests put a scripted one here. Empty: this machine's.
  std::function<Result<std::vector<diagnostics::Target>>()> overview_lister;

  // The lost-work finders' last listings, each replaced whole by its search and copied out by
  // the commands that name its items.
  using UnsavedListing = std::pair<lostwork::UnsavedScanConfig, lostwork::UnsavedListing>;
  void store_unsaved_listing(UnsavedListing listing);
  std::optional<UnsavedListing> unsaved_listing() const;
  void store_thumb_listing(lostwork::ThumbnailListing listing);
  // Runs f on the last thumbnail listing (null when there is none) under its lock.
  template <typename F>
  auto with_thumb_listing(F&& f) const {
    std::lock_guard lock(thumb_listing_mutex_);
    return std::forward<F>(f)(thumb_listing_ ? &*thumb_listing_ : nullptr);
  }

  // The BitLocker volumes this process has mapped unlocked: mapped device path → the locked
  // volume's path and the running jobs that read the mapping. A mapping is closed once the
  // last of its jobs has ended, and every one still open when the process ends.
  void remember_unlocked_mapping(const std::string& mapped_path, const std::string& volume_path);
  std::optional<std::string> unlocked_volume_of(const std::string& mapped_path) const;
  std::vector<std::string> take_unlocked_mappings() const;
  // Counts a job that reads source_path when that names a remembered mapping (under any path of
  // the same device); gives the mapping's path then.
  std::optional<std::string> hold_unlocked_mapping(const std::string& source_path);
  // Ends one job's hold. When it was the last, the mapping is forgotten and its locked volume's
  // path given, for the caller to close it.
  std::optional<std::string> release_unlocked_mapping(const std::string& mapped_path);

  // The content classifier's session, created at its first use and kept for the process.
  engine::classifier::ContentModel content_model;

 private:
  mutable std::shared_mutex jobs_mutex_;
  std::unordered_map<std::string, JobPtr> jobs_;
  std::atomic<uint64_t> job_seq_{0};
  mutable std::mutex job_end_mutex_;
  std::vector<JobEndObserver> job_end_observers_;

  // Lock order: settings_file_mutex_ before settings_mutex_, which is held only for a clone or
  // a replacement.
  std::mutex settings_file_mutex_;
  mutable std::mutex settings_mutex_;
  Settings settings_;
  bool settings_write_held_ = false;

  mutable std::shared_mutex virtual_sources_mutex_;
  std::unordered_map<std::string, RaidConfig> virtual_sources_;

  mutable std::mutex target_cache_mutex_;
  std::optional<TargetCache> target_cache_;

  struct UnlockedMapping {
    std::string volume_path;
    uint64_t users = 0;
  };
  mutable std::mutex unlocked_mutex_;
  mutable std::map<std::string, UnlockedMapping> unlocked_;

  mutable std::mutex unsaved_listing_mutex_;
  std::optional<UnsavedListing> unsaved_listing_;
  mutable std::mutex thumb_listing_mutex_;
  std::optional<lostwork::ThumbnailListing> thumb_listing_;
};

using AppPtr = std::shared_ptr<App>;

// Reads the settings from the data directory (defaults without one); starts nothing.
AppPtr new_app(engine::EngineRegistryPtr engines, std::optional<std::string> data_dir,
               std::shared_ptr<JobEventSink> events, AppEnvironment environment = {});

struct BuildInfo {
  std::optional<bool> signed_build;  // null: not known
  std::string commit = "dev";
};

struct AppInfo {
  std::string version;
  std::string platform;
  std::vector<EngineDescriptor> engines;  // natives, adapters, then the registry's own
  bool is_elevated = false;                // the command fills in the real answer
  BuildInfo build;
};

AppInfo app_info_core(const App& app);

// {version, platform, engines, is_elevated, build: {signed, commit}}
void write_app_info(json::Writer& w, const AppInfo& info);

}  // namespace vl::app
