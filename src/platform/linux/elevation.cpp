#include "platform/elevation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace vl::platform {

namespace {

// pkexec's own exit codes: the user dismissed the prompt; not authorised or no agent.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;
// After the prompt's process let go of the watch pipe, how long it may take to exit when
// the prompt failed, before it counts as the started program.
constexpr int kExitGraceMillis = 1500;
constexpr int kStepMillis = 50;

std::optional<std::string> find_pkexec() {
  for (const char* p : {"/usr/bin/pkexec", "/bin/pkexec"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

std::optional<int> exit_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

std::vector<std::string> graphical_session_environment() {
  std::vector<std::string> out;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) return out;
  if (display && *display) out.push_back(std::string("DISPLAY=") + display);
  if (const char* xauth = std::getenv("XAUTHORITY"); xauth && *xauth) out.push_back(std::string("XAUTHORITY=") + xauth);
  if (wayland && *wayland) {
    // The elevated program has another runtime folder: name the socket by its full path.
    std::string socket = wayland;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (socket.front() != '/' && runtime && *runtime) socket = std::string(runtime) + "/" + socket;
    out.push_back("WAYLAND_DISPLAY=" + socket);
  }
  return out;
}

std::optional<std::string> own_executable() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self.string();
}

Result<ElevationOutcome> start_elevated(const std::string& program, const std::vector<std::string>& args,
                                        const std::vector<std::string>& environment) {
  const auto pkexec = find_pkexec();
  if (!pkexec || environment.empty()) return ElevationOutcome::Unavailable;
  // pkexec clears the environment; env sets the session's variables again for the program.
  std::vector<std::string> words = {*pkexec, "/usr/bin/env"};
  words.insert(words.end(), environment.begin(), environment.end());
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // A watch pipe: pkexec marks every inherited descriptor close-on-exec, so the write end
  // closes when the prompt was accepted and the program takes pkexec's place, or when pkexec
  // ends. Which of the two is told by whether the process is still there.
  int watch[2];
  if (::pipe2(watch, O_CLOEXEC) != 0) return std::unexpected(error_from_errno(errno));
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  for (int fd : {0, 1, 2}) ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, watch[1], 3);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, pkexec->c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(watch[1]);
  if (rc != 0) {
    ::close(watch[0]);
    return ElevationOutcome::Unavailable;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kElevationPromptSeconds);
  bool released = false;
  while (!released && std::chrono::steady_clock::now() < deadline) {
    pollfd p{watch[0], POLLIN, 0};
    const int n = ::poll(&p, 1, 200);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      char byte;
      const ssize_t got = ::read(watch[0], &byte, 1);
      if (got <= 0) released = true;
    }
  }
  ::close(watch[0]);
  if (!released) {
    // Nobody answered: withdraw the prompt.
    ::kill(-pid, SIGTERM);
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return ElevationOutcome::Declined;
  }
  for (int waited = 0; waited <= kExitGraceMillis; waited += kStepMillis) {
    if (const auto code = exit_status(pid)) {
      if (*code == kPkexecDismissed) return ElevationOutcome::Declined;
      if (*code == kPkexecRefused) return ElevationOutcome::Unavailable;
      return ElevationOutcome::Unavailable;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMillis));
  }
  // The elevated program runs on in its own session; nobody here waits for it.
  return ElevationOutcome::Started;
}

}  // namespace vl::platform
