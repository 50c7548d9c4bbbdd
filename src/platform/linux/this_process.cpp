#include "platform/this_process.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vl::platform {

namespace {

// The largest user-database entry read (a name, a home folder, a shell and a comment).
constexpr size_t kMaxUserEntryBytes = size_t{1} << 20;

}  // namespace

bool process_is_elevated() { return ::geteuid() == 0; }

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

int64_t current_process_id() { return static_cast<int64_t>(::getpid()); }

bool process_is_alive(int64_t pid) {
  if (pid <= 0 || static_cast<pid_t>(pid) != pid) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

std::optional<std::string> current_user_name() {
  // The reentrant form: the process has other threads, and getpwuid's answer is shared.
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : size_t{16384});
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < kMaxUserEntryBytes) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err == EINTR) continue;
    break;
  }
  if (found == nullptr || found->pw_name == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

}  // namespace vl::platform
