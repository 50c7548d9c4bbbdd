// Loads the desktop window's module and hands it the core. The program itself links no
// desktop toolkit: only this path brings GTK and WebKitGTK into the process.
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "app/data_dir.h"
#include "domain/json/writer.h"
#include "ipc/dispatcher.h"
#include "platform/shared_library.h"
#include "platform/this_process.h"
#include "shell/desktop_module.h"
#include "shell/page_api.h"
#include "shell/startup.h"

namespace vl::shell {

// An unreadable program path gives an empty string, which run_desktop_shell takes as no module to
// load. lexically_normal folds ".." steps in the text alone, without looking at the disk.
std::string desktop_module_path() {
  const auto program = platform::executable_path();
  if (!program) return {};
  return (std::filesystem::path(*program).parent_path() / VL_DESKTOP_MODULE_RELPATH).lexically_normal().string();
}

int run_desktop_shell(const std::vector<std::string>& args, DesktopHooks hooks) {
  const std::string path = desktop_module_path();
  // The module is never closed: GTK and its threads cannot be unloaded.
  Result<void*> symbol = fail(ErrorKind::EngineUnavailable, "");
  if (!path.empty()) {
    auto module = platform::SharedLibrary::load(path);
    symbol = module ? module->symbol(kDesktopEntry) : fail(module.error());
  }
  if (!symbol) {
    const std::string& why = symbol.error().message;
    std::fprintf(stderr,
                 "vellarn: the desktop window cannot be loaded from %s (%s); run `vellarn --serve` to use the "
                 "program in a browser\n",
                 path.empty() ? "an unknown folder" : path.c_str(), why.empty() ? "no entry point" : why.c_str());
    return 1;
  }

  // Declared ahead of core because start and stop capture it by reference. It stays null until the
  // module calls core.start.
  app::AppPtr app;
  DesktopCore core;
  core.page_api_script = desktop_page_api_script();
  // The module takes nullopt as leave to go on and shows a returned text as the reason for
  // refusing to start.
  core.lock_instance = []() -> std::optional<std::string> {
    if (auto dir = app::resolve_data_dir()) {
      if (auto lock = acquire_instance_lock(*dir); !lock) return error_line(lock.error());
    }
    return std::nullopt;
  };
  core.start = [&app](EventEmitter emit) {
    app = setup_app(std::move(emit));
    return core_command_handler(app);
  };
  core.stop = [&app] {
    if (app) cancel_running_jobs(*app);
  };
  // The script is copied into the closure, so a page request does not depend on core's own string.
  core.page = [script = core.page_api_script](std::string_view request_path) {
    return page_response(request_path, "", script);
  };
  core.command_not_found = [](std::string_view name) { return ipc::command_not_found_text(name); };
  core.quote = [](std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
  };

  // The record points at locals of this function, which is sound because the entry blocks until
  // the window's loop has ended.
  const DesktopLaunch launch{kDesktopModuleAbi, &core, &args, &hooks};
  const int status = reinterpret_cast<DesktopEntryFn>(*symbol)(&launch);
  // A module with another layout answers 125 before it touches core, and that becomes a message
  // and exit status 1. Other statuses pass through unchanged.
  if (status == kDesktopAbiMismatch) {
    std::fprintf(stderr, "vellarn: %s belongs to another build of the program; reinstall it\n", path.c_str());
    return 1;
  }
  return status;
}

}  // namespace vl::shell
