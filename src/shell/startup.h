#pragma once

// Start-up shared by both shells: the set-up of the one App, the instance lock of the data
// directory, and the orderly end that cancels running jobs.

#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "domain/error.h"
#include "shell/command_handler.h"

namespace vl::shell {

inline constexpr std::string_view kProductName = "Vellarn Tarnwick";

// Data directory, settings, engine registry and App, with events going to emit.
app::AppPtr setup_app(EventEmitter emit);

// An error as the program's log line gives it: the message, then where it happened when the
// error says: "No such file or directory (open '/a/instance.lock')".
std::string error_line(const DomainError& error);

// An exclusive lock on "instance.lock" in the data directory, held until the descriptor closes.
// LimitExceeded when another instance holds it.
[[nodiscard]] Result<int> acquire_instance_lock(const std::string& data_dir);

// The end of the background work: cancels every job not yet ended and waits for all work on
// the App's executor to end, so outputs are either complete or removed by the job itself.
// Nothing new starts on the executor after it.
void cancel_running_jobs(const app::App& app);

// The page's commands, answered by the core.
CommandHandler core_command_handler(app::AppPtr app);

}  // namespace vl::shell
