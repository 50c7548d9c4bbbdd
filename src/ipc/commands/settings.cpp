// The settings commands.

#include "app/settings_commands.h"
#include "ipc/commands/registry.h"

namespace vl::ipc {

namespace {

[[nodiscard]] Reply get_settings(const app::AppPtr& app) {
  app::Settings settings = app::current_settings(*app);
  return written([&](json::Writer& w) { app::write_settings(w, settings); });
}

// The Settings record: the first four members are required; the two advanced switches are
// false when a sender leaves them out (the record's four-member form).
constexpr auto kSettingsRecord =
    request<app::Settings>("Settings", field<&app::Settings::language>("language"),
                           field<&app::Settings::theme>("theme"), field<&app::Settings::verboseLogs>("verboseLogs"),
                           field<&app::Settings::telemetry>("telemetry"),
                           field<&app::Settings::advancedMaintenance>("advancedMaintenance", Presence::Defaulted),
                           field<&app::Settings::advancedSmart>("advancedSmart", Presence::Defaulted));

struct SettingsReq {
  app::Settings settings;
};
constexpr auto kSettingsReq =
    request<SettingsReq>("SettingsReq", record_field<&SettingsReq::settings, &kSettingsRecord>("settings"));

[[nodiscard]] Reply set_settings(const app::AppPtr& app, const SettingsReq& req) {
  auto update = app::update_settings(*app, req.settings);
  if (!update) return rejected(update.error());
  // A write held back while a scan reads the data folder's volume is no failure: the core keeps
  // the record and writes it when the scan ends, so the reply is the record as kept.
  return written([&](json::Writer& w) { app::write_settings(w, update->stored); });
}

const CommandRegistration kGetSettings{sync_command("get_settings", get_settings)};
const CommandRegistration kSetSettings{sync_command("set_settings", kSettingsReq, set_settings)};

}  // namespace

}  // namespace vl::ipc
