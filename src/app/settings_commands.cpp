#include "app/settings_commands.h"

#include "app/sources.h"

namespace vl::app {

Settings current_settings(const App& app) {
  std::lock_guard lock(app.settings_mutex);
  return app.settings;
}

DomainError settings_held_note() {
  return DomainError(ErrorKind::DestinationSameVolume,
                     "settings_not_written: the data folder lies on the volume of a running job; the change is kept "
                     "in memory and saved when that job ends");
}

Result<SettingsUpdate> update_settings(App& app, const Settings& settings) {
  SettingsUpdate update{settings, std::nullopt};
  update.stored.telemetry = false;
  bool held = false;
  {
    // The file lock orders this update against a held change being written from a job
    // thread, so the file never ends up older than memory.
    std::lock_guard file_lock(app.settings_file_mutex);
    if (app.data_dir) {
      if (app_data_on_scanned_volume(app)) {
        held = true;
        update.held = settings_held_note();
      } else if (auto written = write_settings_file(update.stored, *app.data_dir); !written) {
        return fail(written.error());
      }
    }
    std::lock_guard lock(app.settings_mutex);
    app.settings = update.stored;
    app.settings_write_held = held;
  }
  // The job may have ended between the check and the store: do not wait for the next one.
  if (held) write_held_settings(app);
  return update;
}

bool app_data_on_scanned_volume(const App& app) {
  if (!app.data_dir) return false;
  std::vector<JobPtr> jobs;
  {
    std::shared_lock lock(app.jobs_mutex);
    jobs.reserve(app.jobs.size());
    for (const auto& [id, job] : app.jobs) jobs.push_back(job);
  }
  for (const auto& job : jobs) {
    if (job_status_snapshot(*job).state != JobState::Running) continue;
    if (path_on_source_volume(app, job->source_path, *app.data_dir)) return true;
  }
  return false;
}

void write_held_settings(App& app) {
  if (!app.data_dir) return;
  {
    std::lock_guard lock(app.settings_mutex);
    if (!app.settings_write_held) return;
  }
  std::lock_guard file_lock(app.settings_file_mutex);
  if (app_data_on_scanned_volume(app)) return;
  Settings copy;
  {
    std::lock_guard lock(app.settings_mutex);
    if (!app.settings_write_held) return;  // written meanwhile
    copy = app.settings;
  }
  if (!write_settings_file(copy, *app.data_dir)) return;  // stays held; the next job end tries again
  std::lock_guard lock(app.settings_mutex);
  app.settings_write_held = false;
}

}  // namespace vl::app
