// The settings commands' core: answering from memory, replacing the preferences, and holding
// the file back while the data directory lies on the source of a running job.
#pragma once

#include <optional>

#include "app/app.h"
#include "app/settings.h"

namespace vl::app {

// A clone of the App's settings, taken under the settings lock.
Settings current_settings(const App& app);

struct SettingsUpdate {
  Settings stored;  // as kept in memory: language and theme as sent, telemetry false
  // Present when settings.json was not written because the data directory lies on the
  // volume or disk of a running job's source: the change is held in memory and written
  // when no running job reads that volume any more. Never an error of the update itself.
  std::optional<DomainError> held;
};

// "settings_not_written: ..." (DestinationSameVolume), the note of a held change.
DomainError settings_held_note();

// Writes the file first (unless held or without a data directory), then replaces the
// in-memory copy. A write error is returned and memory stays as it was.
[[nodiscard]] Result<SettingsUpdate> update_settings(App& app, const Settings& settings);

// True when the data directory lies on the volume or physical disk of a running job's source.
bool app_data_on_scanned_volume(const App& app);

// Writes a held change when the suspension has ended; subscribed to every job's end by new_app. Nothing
// happens when no change is held or a running job still reads the data directory's volume.
void write_held_settings(App& app);

}  // namespace vl::app
