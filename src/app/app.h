// The one application state of a process: data directory, engines, event sink, the job table,
// the settings and the virtual RAID sets. Built once at start-up and shared by every command
// and every job thread (jobs hold a shared handle, so it outlives them).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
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
#include "platform/storage_host.h"

namespace vl::app {

inline constexpr std::string_view kPlatformText = "linux-x86_64";

// The monotonic clock of the progress throttle; tests inject their own.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// What tests and tools may replace; the defaults are the running system.
struct AppEnvironment {
  const platform::StorageHost* host = nullptr;  // null: platform::system_storage()
  MonotonicClock clock;                         // empty: std::chrono::steady_clock::now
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

  // Every job of this run, never pruned.
  mutable std::shared_mutex jobs_mutex;
  std::unordered_map<std::string, JobPtr> jobs;

  mutable std::mutex settings_mutex;
  Settings settings;
  // A change held in memory because the data directory lay on a running job's source;
  // written when that suspension ends. Under settings_mutex.
  bool settings_write_held = false;
  // Serialises settings updates and every write of settings.json; taken before
  // settings_mutex, which is held only for a clone or a replacement.
  std::mutex settings_file_mutex;

  std::mutex job_seq_mutex;
  uint64_t job_seq = 0;

  mutable std::shared_mutex virtual_sources_mutex;
  std::unordered_map<std::string, RaidConfig> virtual_sources;  // keys in ASCII lower case

  // The last successful target listing and when it was taken (App::clock).
  struct TargetCache {
    std::chrono::steady_clock::time_point captured;
    std::vector<diagnostics::Target> targets;
  };
  mutable std::mutex target_cache_mutex;
  std::optional<TargetCache> target_cache;
  // The overview behind list_targets; tests put a scripted one here. Empty: this machine's.
  std::function<Result<std::vector<diagnostics::Target>>()> overview_lister;

  // The lost-work finders' last listings, each replaced whole by its search and copied out by
  // the commands that name its items; the locks are held only for the replacement or the copy.
  std::mutex unsaved_listing_mutex;
  std::optional<std::pair<lostwork::UnsavedScanConfig, lostwork::UnsavedListing>> unsaved_listing;
  std::mutex thumb_listing_mutex;
  std::optional<lostwork::ThumbnailListing> thumb_listing;

  // The content classifier's session, created at its first use and kept for the process.
  engine::classifier::ContentModel content_model;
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
