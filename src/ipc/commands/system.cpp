// What the page asks of the program itself: its version and engines, and a restart with
// administrator rights.

#include "ipc/commands/registry.h"
#include "platform/this_process.h"

namespace vl::ipc {

namespace {

[[nodiscard]] Reply app_info(const app::AppPtr& app) {
  app::AppInfo info = app::app_info_core(*app);
  info.is_elevated = platform::process_is_elevated();
  return written([&](json::Writer& w) { app::write_app_info(w, info); });
}

// A running desktop program cannot raise its own rights on Linux.
[[nodiscard]] Reply relaunch_as_admin(const app::AppPtr&) {
  return rejected(DomainError(ErrorKind::NotSupported, "not supported on this platform"));
}

const CommandRegistration kAppInfo{sync_command("app_info", app_info)};
const CommandRegistration kRelaunch{sync_command("relaunch_as_admin", relaunch_as_admin, AppUse::NotNeeded)};

}  // namespace

}  // namespace vl::ipc
