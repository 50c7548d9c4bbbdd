#include "app/settings_commands.h"

#include "app/sources.h"

namespace vl::app {

Settings current_settings(const App& app) {
  return app.settings_snapshot();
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
  // Holding the file orders this update against a held change being written when a job
  // ends, so the file never ends up older than memory.
  VL_TRY_STATUS(app.with_settings_file([&]() -> Status {
    if (app.data_dir) {
      if (app_data_on_scanned_volume(app)) {
        held = true;
        update.held = settings_held_note();
      } else if (auto written = write_settings_file(update.stored, *app.data_dir); !written) {
        return fail(written.error());
      }
    }
    app.store_settings(update.stored, held);
    return {};
  }));
  // The job may have ended between the check and the store: do not wait for the next one.
  if (held) write_held_settings(app);
  return update;
}

bool app_data_on_scanned_volume(const App& app) {
  if (!app.data_dir) return false;
  for (const auto& job : app.all_jobs()) {
    if (job_status_snapshot(*job).state != JobState::Running) continue;
    if (path_on_source_volume(app, job->source_path, *app.data_dir)) return true;
  }
  return false;
}

void write_held_settings(App& app) {
  if (!app.data_dir || !app.settings_write_held()) return;
  app.with_settings_file([&] {
    if (app_data_on_scanned_volume(app)) return;
    if (!app.settings_write_held()) return;  // written meanwhile
    // No update can come between: updates hold the file too.
    if (!write_settings_file(app.settings_snapshot(), *app.data_dir)) return;  // stays held; the next job end tries again
    app.clear_settings_write_held();
  });
}

}  // namespace vl::app
