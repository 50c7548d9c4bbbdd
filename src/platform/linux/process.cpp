#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "domain/text.h"

extern char** environ;

namespace vl::platform {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string io_text(int err) { return std::string(io_category_description(io_category_from_errno(err))); }

// Ends the child's whole process group: SIGTERM, a grace period, then SIGKILL. Reaps the
// leader; errors are ignored (the group may already be gone).
void end_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  int status = 0;
  for (int waited = 0; waited < kToolTermGraceMillis; waited += 10) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      ::kill(-pid, SIGKILL);  // stragglers that ignored SIGTERM
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// One poll period between looks at the child: on a descriptor of the child's own, the wait
// ends the moment it exits, so a tool that answers in a few milliseconds is not held for the
// whole period. Without one (a kernel older than 5.3), a plain sleep.
void wait_one_poll_period(int child_fd) {
  if (child_fd >= 0) {
    pollfd ready{child_fd, POLLIN, 0};
    if (::poll(&ready, 1, kToolPollMillis) >= 0 || errno == EINTR) return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kToolPollMillis));
}

struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

std::expected<Spawned, int> spawn(const std::string& program, const std::vector<std::string>& args,
                                  const std::optional<std::string>& working_dir) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out[2] = {-1, -1}, err[2] = {-1, -1}, status_pipe[2] = {-1, -1};
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto cleanup = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &status_pipe[0], &status_pipe[1], &null_fd}) close_fd(*fd);
  };
  if (null_fd < 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(status_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return std::unexpected(e);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    cleanup();
    return std::unexpected(e);
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on. It dies with the thread that
    // started it, leads its own group, and reports an exec failure through status_pipe.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    int e = 0;
    if (::dup2(null_fd, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) e = errno;
    if (e == 0 && working_dir && ::chdir(working_dir->c_str()) != 0) e = errno;
    if (e == 0) {
      ::execve(program.c_str(), argv.data(), environ);
      e = errno;
    }
    ssize_t ignored = ::write(status_pipe[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from the parent, so the group exists before any kill
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(status_pipe[1]);
  close_fd(null_fd);
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(status_pipe[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  close_fd(status_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_fd(out[0]);
    close_fd(err[0]);
    return std::unexpected(child_errno);
  }
  return Spawned{pid, out[0], err[0]};
}

}  // namespace

std::string read_capped_output(int fd) {
  if (fd < 0) return {};
  std::string kept;
  char buf[kToolReadChunk];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t room = kToolCaptureLimit - kept.size();
    kept.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  ::close(fd);
  return utf8_lossy(kept);
}

std::expected<ToolRun, std::string> run_tool_process(const std::string& program, const std::vector<std::string>& args,
                                                     const std::optional<std::string>& working_dir,
                                                     uint64_t time_limit_seconds, const CancelFlag& cancel,
                                                     const std::function<void()>& poll_hook) {
  auto spawned = spawn(program, args, working_dir);
  if (!spawned) return std::unexpected("spawn failed: " + io_text(spawned.error()));
  const pid_t pid = spawned->pid;
  // The child is not reaped before the loop below, so the pid still names it.
  const int child_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::string out_text, err_text;
  std::thread out_reader([&out_text, fd = spawned->out] { out_text = read_capped_output(fd); });
  std::thread err_reader([&err_text, fd = spawned->err] { err_text = read_capped_output(fd); });

  ToolRun run;
  std::string wait_failure;
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::seconds(time_limit_seconds);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      wait_failure = std::strerror(errno);
      end_group(pid);
      break;
    }
    if (r == pid) {
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Nothing the tool started outlives the run (and keeps our pipes open).
      ::kill(-pid, SIGKILL);
      break;
    }
    if (cancel.is_cancelled()) {
      end_group(pid);
      run.cancelled = true;
      break;
    }
    if (std::chrono::steady_clock::now() - start > limit) {
      end_group(pid);
      run.timed_out = true;
      break;
    }
    if (poll_hook) poll_hook();
    wait_one_poll_period(child_fd);
  }
  if (child_fd >= 0) ::close(child_fd);
  out_reader.join();
  err_reader.join();
  if (!wait_failure.empty()) return std::unexpected(wait_failure);
  run.stdout_text = std::move(out_text);
  run.stderr_text = std::move(err_text);
  return run;
}

std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  for (int fd : {0, 1, 2}) ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Its own session: it neither receives the terminal's signals nor ends with us.
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace vl::platform
