#pragma once

// The desktop window lives in a module of its own (GTK and WebKitGTK are loaded only when the
// window is asked for, so `--serve` never pays for them). The program loads the module and hands
// it the core through this small interface; the module itself links none of the core.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.h"
#include "shell/command_handler.h"
#include "shell/desktop_shell.h"

namespace vl::shell {

// What the window needs of the core. Every member is set by the program.
struct DesktopCore {
  std::string app_id;             // the application identifier (single-instance hand-over)
  std::string page_api_script;    // the desktop page API injected before the page's scripts
  // Takes the data directory's instance lock; the reason when it cannot be had.
  std::function<std::optional<std::string>()> lock_instance;
  // Sets up the App with its events going to emit; the page's commands.
  std::function<CommandHandler(EventEmitter emit)> start;
  // Cancels the running jobs and waits for them; called once the window's loop has ended.
  std::function<void()> stop;
  // What a GET of a page path answers.
  std::function<PageResponse(std::string_view path)> page;
  // The rejection of a call whose name is no command, as JSON text.
  std::function<std::string(std::string_view name)> command_not_found;
  // A text as a JSON (and script) string literal.
  std::function<std::string(std::string_view text)> quote;
};

// Raised whenever DesktopCore, DesktopHooks or DesktopWindow change shape: a module built
// against another layout refuses to run.
inline constexpr int kDesktopModuleAbi = 1;

struct DesktopLaunch {
  int abi = kDesktopModuleAbi;
  const DesktopCore* core = nullptr;
  const std::vector<std::string>* args = nullptr;
  const DesktopHooks* hooks = nullptr;
};

// The module's one entry point, looked up by this name.
inline constexpr const char* kDesktopEntry = "vl_desktop_run";
using DesktopEntryFn = int (*)(const DesktopLaunch*);
// Returned by the entry when the launch record's layout is not the module's.
inline constexpr int kDesktopAbiMismatch = 125;

// Where the module lies relative to the program's own folder (the same in the build tree,
// where the test programs sit beside bin/, and in an installed tree).
std::string desktop_module_path();

}  // namespace vl::shell

extern "C" int vl_desktop_run(const vl::shell::DesktopLaunch* launch);
