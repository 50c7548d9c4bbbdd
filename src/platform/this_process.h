// Questions about the running process itself.
#pragma once

#include <cstdint>

namespace vl::platform {

// Whether the process runs with administrator rights (on Linux: its effective user is root).
// The one answer behind the app's "is_elevated" and the system overview's admin flag.
bool process_is_elevated();

// The running process's id.
int64_t current_process_id();

// Whether a process with this id exists (one that may belong to another user counts).
bool process_is_alive(int64_t pid);

}  // namespace vl::platform
