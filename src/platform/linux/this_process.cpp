#include "platform/this_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace vl::platform {

bool process_is_elevated() { return ::geteuid() == 0; }

int64_t current_process_id() { return static_cast<int64_t>(::getpid()); }

bool process_is_alive(int64_t pid) {
  if (pid <= 0 || static_cast<pid_t>(pid) != pid) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace vl::platform
