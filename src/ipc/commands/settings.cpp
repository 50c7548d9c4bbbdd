// The settings commands.

#include "app/settings_commands.h"
#include "ipc/commands/registry.h"

namespace vl::ipc {

namespace {

[[nodiscard]] Reply get_settings(const app::AppPtr& app) {
  app::Settings settings = app::current_settings(*app);
  return written([&](json::Writer& w) { app::write_settings(w, settings); });
}

// The Settings record: every member is required, as the page always sends the whole record.
constexpr auto kSettingsRecord =
    request<app::Settings>("Settings", field<&app::Settings::language>("language"),
                           field<&app::Settings::theme>("theme"), field<&app::Settings::verboseLogs>("verboseLogs"),
                           field<&app::Settings::telemetry>("telemetry"),
                           field<&app::Settings::advancedMaintenance>("advancedMaintenance"),
                           field<&app::Settings::advancedSmart>("advancedSmart"));

struct SettingsReq {
  app::Settings settings;
};
constexpr auto kSettingsReq =
    request<SettingsReq>("SettingsReq", record_field<&SettingsReq::settings, &kSettingsRecord>("settings"));

[[nodiscard]] Reply set_settings(const app::AppPtr& app, const SettingsReq& req) {
  auto update = app::update_settings(*app, req.settings);
  if (!update) return rejected(update.error());
  // A write held back (the data folder lies on a scanned volume) is not reported as stored.
  if (update->held) return rejected(*update->held);
  return written([&](json::Writer& w) { app::write_settings(w, update->stored); });
}

const CommandRegistration kGetSettings{sync_command("get_settings", get_settings)};
const CommandRegistration kSetSettings{sync_command("set_settings", kSettingsReq, set_settings)};

}  // namespace

}  // namespace vl::ipc
