// Questions about the running process itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vl::platform {

// Whether the process runs with administrator rights (on Linux: its effective user is root).
// The one answer behind the app's "is_elevated" and the system overview's admin flag.
bool process_is_elevated();

// The running program's own file (its links resolved); nothing when the system cannot say.
std::optional<std::string> executable_path();

// The running process's id.
int64_t current_process_id();

// How many descriptors the process may hold open at once (its soft limit); nothing when the
// system cannot say or sets no limit.
std::optional<uint64_t> open_files_limit();

// Whether a process with this id exists (one that may belong to another user counts).
bool process_is_alive(int64_t pid);

// The login name of the user the process runs as (its real user), from the user database;
// nothing when the database has no entry for it.
std::optional<std::string> current_user_name();

// The value of an environment variable of this process; nothing when it is not set. The one
// place the core reads its environment.
std::optional<std::string> environment_variable(const std::string& name);

}  // namespace vl::platform
