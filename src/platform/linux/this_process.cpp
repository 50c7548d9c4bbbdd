#include "platform/this_process.h"

#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vl::platform {

namespace {

// The largest user-database entry read (a name, a home folder, a shell and a comment).
constexpr size_t kMaxUserEntryBytes = size_t{1} << 20;
// The longest name of the program's own file read.
constexpr size_t kMaxExecutablePathBytes = size_t{64} << 10;

}  // namespace

bool process_is_elevated() { return ::geteuid() == 0; }

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> executable_path() {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    // A name that filled the buffer may have been cut: again with more room, up to a bound.
    if (buf.size() >= kMaxExecutablePathBytes) return std::nullopt;
    buf.resize(buf.size() * 4);
  }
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

std::optional<uint64_t> open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace vl::platform
