// What the page asks of the program itself: its version and engines, and a restart with
// administrator rights.

#include <atomic>
#include <csignal>
#include <string>

#include "ipc/commands/registry.h"
#include "ipc/relaunch.h"
#include "platform/elevation.h"
#include "platform/this_process.h"

namespace vl::ipc {

namespace {

[[nodiscard]] Reply app_info(const app::AppPtr& app) {
  app::AppInfo info = app::app_info_core(*app);
  info.is_elevated = platform::process_is_elevated();
  return written([&](json::Writer& w) { app::write_app_info(w, info); });
}

std::atomic<bool> g_desktop_relaunch{false};

// A path as one word of a shell line, for the instruction the page shows.
std::string shell_word(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") == std::string::npos)
    return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The instruction when no prompt can be shown: the page shows the command after the code.
DomainError run_as_root_instruction(bool desktop) {
  const std::string exe = platform::own_executable().value_or("vellarn");
  return DomainError(ErrorKind::NotSupported, "run_as_root: sudo " + shell_word(exe) + (desktop ? "" : " --serve"));
}

// The desktop program starts itself again through pkexec and ends once the new instance
// runs; the browser shell, or a desktop without a prompt, answers how to start it as root.
[[nodiscard]] Reply relaunch_as_admin(const app::AppPtr&) {
  const bool desktop = g_desktop_relaunch.load();
  if (!desktop || platform::process_is_elevated()) return rejected(run_as_root_instruction(desktop));
  const auto exe = platform::own_executable();
  if (!exe) return rejected(DomainError(ErrorKind::Internal, "own executable path unavailable"));
  auto outcome = platform::start_elevated(*exe, {}, platform::graphical_session_environment());
  if (!outcome) return rejected(outcome.error());
  switch (*outcome) {
    case platform::ElevationOutcome::Started:
      // The window's loop ends on this signal as on any other request to close.
      std::raise(SIGTERM);
      return std::string("null");
    case platform::ElevationOutcome::Declined:
      return rejected(DomainError(ErrorKind::TargetAccessDenied, "elevation was cancelled or failed"));
    case platform::ElevationOutcome::Unavailable:
      break;
  }
  return rejected(run_as_root_instruction(true));
}

const CommandRegistration kAppInfo{sync_command("app_info", app_info)};
const CommandRegistration kRelaunch{sync_command("relaunch_as_admin", relaunch_as_admin, AppUse::NotNeeded)};

}  // namespace

void enable_desktop_relaunch() { g_desktop_relaunch.store(true); }

}  // namespace vl::ipc
