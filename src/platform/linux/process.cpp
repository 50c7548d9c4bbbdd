#include "platform/process.h"
#include "platform/linux/spawn_argv.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "domain/text.h"
#include "platform/executor.h"

extern char** environ;

namespace vl::platform {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string io_text(int err) { return std::string(io_category_description(io_category_from_errno(err))); }

// The pipe size asked for a fed input, and the most one copy into it moves.
constexpr int kFedPipeBytes = 1 << 20;

struct Spawned {
  pid_t pid = -1;
  int out = -1;    // the terminal's master side for a terminal child
  int err = -1;
  int input = -1;  // where the secret is written: the stdin pipe or the terminal
};

// Opens a pseudo-terminal pair: the master, and the slave with echo off.
bool open_terminal(int& master, int& slave) {
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) return false;
  slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return false;
  termios t{};
  if (::tcgetattr(slave, &t) != 0) return false;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  return ::tcsetattr(slave, TCSANOW, &t) == 0;
}

// The texts a child in a user namespace writes to map itself to the caller, made before the
// fork since the child may only make async-signal-safe calls.
struct NamespaceMaps {
  std::string uid_map;
  std::string gid_map;
};

int write_text_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, text.data(), text.size());
  int e = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return e;
}

// In the child: a mount namespace of its own in which each file is bind-mounted read-only
// over itself. Returns 0 or the errno of the step that failed.
int make_read_only_view(const std::vector<std::string>& files, const NamespaceMaps& maps) {
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM) return errno;
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
    if (int e = write_text_file("/proc/self/setgroups", "deny"); e != 0) return e;
    if (int e = write_text_file("/proc/self/uid_map", maps.uid_map); e != 0) return e;
    if (int e = write_text_file("/proc/self/gid_map", maps.gid_map); e != 0) return e;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  for (const auto& f : files) {
    if (::mount(f.c_str(), f.c_str(), nullptr, MS_BIND, nullptr) != 0) return errno;
    if (::mount(nullptr, f.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return errno;
  }
  return 0;
}

std::expected<Spawned, int> spawn(const std::string& program, const std::vector<std::string>& args,
                                  const std::optional<std::string>& working_dir, const ToolExtras& extras) {
  std::vector<char*> argv = spawn_argv(program, args);
  // The child's environment, made before the fork: the inherited one with the extras' variables
  // in place of any of the same name.
  std::vector<std::string> set_vars;
  std::vector<char*> envp;
  if (!extras.environment.empty()) {
    for (const auto& [name, value] : extras.environment) set_vars.push_back(name + "=" + value);
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      const bool replaced = std::any_of(extras.environment.begin(), extras.environment.end(), [&](const auto& v) {
        return entry.size() > v.first.size() && entry.starts_with(v.first) && entry[v.first.size()] == '=';
      });
      if (!replaced) envp.push_back(*e);
    }
    for (auto& v : set_vars) envp.push_back(v.data());
    envp.push_back(nullptr);
  }
  char** const child_env = envp.empty() ? environ : envp.data();

  const bool terminal = extras.secret && extras.secret->channel == SecretChannel::Terminal;
  const bool piped_secret = extras.secret && !terminal;
  if (extras.piped_input && extras.secret) return std::unexpected(EINVAL);
  const bool piped_stdin = piped_secret || extras.piped_input;
  const NamespaceMaps maps{"0 " + std::to_string(::getuid()) + " 1", "0 " + std::to_string(::getgid()) + " 1"};

  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1}, status_pipe[2] = {-1, -1};
  int master = -1, slave = -1;
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto cleanup = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &in[0], &in[1], &status_pipe[0], &status_pipe[1], &null_fd,
                    &master, &slave})
      close_fd(*fd);
  };
  bool ok = null_fd >= 0 && ::pipe2(status_pipe, O_CLOEXEC) == 0;
  if (ok && terminal) ok = open_terminal(master, slave);
  if (ok && !terminal) ok = ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0;
  if (ok && piped_stdin) ok = ::pipe2(in, O_CLOEXEC) == 0;
  if (!ok) {
    int e = errno != 0 ? errno : EIO;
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
    int e = 0;
    if (terminal) {
      // A session of its own whose controlling terminal is the slave side.
      if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0 || ::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 ||
          ::dup2(slave, 2) < 0)
        e = errno;
    } else {
      ::setpgid(0, 0);
      if (::dup2(piped_stdin ? in[0] : null_fd, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) e = errno;
    }
    if (e == 0 && !extras.read_only_files.empty()) e = make_read_only_view(extras.read_only_files, maps);
    if (e == 0 && extras.address_space_limit) {
      const rlimit limit{*extras.address_space_limit, *extras.address_space_limit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) e = errno;
    }
    if (e == 0 && working_dir && ::chdir(working_dir->c_str()) != 0) e = errno;
    if (e == 0) {
      ::execve(program.c_str(), argv.data(), child_env);
      e = errno;
    }
    ssize_t ignored = ::write(status_pipe[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  if (!terminal) ::setpgid(pid, pid);  // also from the parent, so the group exists before any kill
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(in[0]);
  close_fd(slave);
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
    close_fd(in[1]);
    close_fd(master);
    return std::unexpected(child_errno);
  }
  if (terminal) return Spawned{pid, master, -1, ::fcntl(master, F_DUPFD_CLOEXEC, 0)};
  // A fed input goes in larger steps when the pipe holds more (the system may refuse).
  if (extras.piped_input) (void)::fcntl(in[1], F_SETPIPE_SZ, kFedPipeBytes);
  return Spawned{pid, out[0], err[0], in[1]};
}

using Clock = std::chrono::steady_clock;

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Appends what still fits under kToolCaptureLimit; the rest is dropped.
void keep_capped(std::string& kept, std::string_view chunk) {
  kept.append(chunk.substr(0, kToolCaptureLimit - std::min(kToolCaptureLimit, kept.size())));
}

// The child's streams, all served from the calling thread by one poll() loop: each output is
// read as it comes and kept up to kToolCaptureLimit bytes (the rest is read and dropped), and
// the secret is written as the child takes it. No stream waits on another, so a child that
// fills both output pipes, or that reads its input only after writing much, never blocks.
//
// A terminal child's one output (the terminal's master side) gets the secret typed once it
// holds the tool's prompt (a colon at the end of what was printed so far); what came before
// the end of the line the secret was typed on is dropped, since tools echo what they read
// there. The terminal's end (its slave side closed) reads as an error.
class ChildStreams {
 public:
  ChildStreams(const Spawned& spawned, const ToolSecret* secret, const ToolInputRange* fed)
      : terminal_(secret && secret->channel == SecretChannel::Terminal) {
    out_.fd = spawned.out;
    err_.fd = spawned.err;
    input_ = spawned.input;
    for (int fd : {out_.fd, err_.fd, input_}) {
      if (fd >= 0) set_nonblocking(fd);
    }
    if (input_ >= 0 && secret) secret_ = secret->text;
    if (input_ >= 0 && fed) {
      // Standard input: the file's range, then the end of input.
      fed_ = *fed;
      feeding_ = true;
      write_input();
    } else if (input_ >= 0 && !terminal_) {
      // Standard input: the secret whole, then the end of input.
      to_write_[0] = secret_;
      write_input();
    }
  }
  ~ChildStreams() {
    close_fd(out_.fd);
    close_fd(err_.fd);
    close_fd(input_);
    explicit_bzero(seen_.data(), seen_.size());
  }
  ChildStreams(const ChildStreams&) = delete;
  ChildStreams& operator=(const ChildStreams&) = delete;

  bool outputs_open() const { return out_.fd >= 0 || err_.fd >= 0; }
  // The errno that stopped the copy of a fed range before its end (0: none).
  int feed_error() const { return feed_error_; }

  // Waits up to timeout_ms for the streams or for wake_fd (none when negative) and serves
  // what is ready; true when wake_fd is.
  bool serve(int timeout_ms, int wake_fd) {
    pollfd fds[4];
    nfds_t n = 0;
    auto add = [&](int fd, short events) {
      if (fd < 0) return -1;
      fds[n] = pollfd{fd, events, 0};
      return static_cast<int>(n++);
    };
    const int out_at = add(out_.fd, POLLIN);
    const int err_at = add(err_.fd, POLLIN);
    const int input_at = add(writing() ? input_ : -1, POLLOUT);
    const int wake_at = add(wake_fd, POLLIN);
    if (::poll(fds, n, timeout_ms) <= 0) return false;  // the time passed, or a signal came
    auto ready = [&](int at) { return at >= 0 && fds[at].revents != 0; };
    if (ready(out_at)) read_some(out_);
    if (ready(err_at)) read_some(err_);
    if (ready(input_at)) {
      if ((fds[input_at].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        close_fd(input_);  // the child closed its end: nothing more reaches it
      } else {
        write_input();
      }
    }
    return ready(wake_at);
  }

  // Reads what the outputs already hold, without waiting for more, and closes them: the end of
  // a run whose outputs a process outside the child's group may hold open. At most
  // kToolCaptureLimit bytes a stream, so that such a writer cannot keep it going.
  void finish() {
    for (Output* o : {&out_, &err_}) {
      for (size_t taken = 0; o->fd >= 0 && taken < kToolCaptureLimit;) {
        const ssize_t n = read_some(*o);
        if (n <= 0) break;
        taken += static_cast<size_t>(n);
      }
      close_fd(o->fd);
    }
  }

  std::string take_stdout() { return utf8_lossy(out_.kept); }
  std::string take_stderr() { return utf8_lossy(err_.kept); }

 private:
  struct Output {
    int fd = -1;
    std::string kept;
  };

  bool writing() const {
    return input_ >= 0 && (feeding_ ? fed_.length > 0 : (!to_write_[0].empty() || !to_write_[1].empty()));
  }

  // One read from o: what it gave, 0 at its end (o closed then), -1 when nothing is there yet.
  ssize_t read_some(Output& o) {
    char buf[kToolReadChunk];
    ssize_t n;
    while ((n = ::read(o.fd, buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
    if (n <= 0) {
      close_fd(o.fd);
      return 0;
    }
    const std::string_view chunk(buf, static_cast<size_t>(n));
    if (terminal_) {
      terminal_output(chunk);
    } else {
      keep_capped(o.kept, chunk);
    }
    return n;
  }

  void terminal_output(std::string_view chunk) {
    if (!typed_) {
      seen_.append(chunk);
      const size_t last = seen_.find_last_not_of(" \r\t");
      if (last != std::string::npos && seen_[last] == ':') {
        typed_ = true;
        to_write_[0] = secret_;
        to_write_[1] = "\n";
        write_input();
      }
      return;
    }
    if (!line_done_) {
      // Still the line the secret was typed on.
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) return;
      line_done_ = true;
      chunk.remove_prefix(nl + 1);
    }
    keep_capped(out_.kept, chunk);
  }

  // Writes what the input takes of what is left to write; closes it once all is written. A
  // terminal that refuses the secret is read no further.
  void write_input() {
    if (feeding_) {
      feed_input();
      return;
    }
    for (std::string_view& part : to_write_) {
      while (!part.empty()) {
        const ssize_t n = ::write(input_, part.data(), part.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
          to_write_[0] = to_write_[1] = {};
          close_fd(input_);
          if (terminal_) close_fd(out_.fd);
          return;
        }
        part.remove_prefix(static_cast<size_t>(n));
      }
    }
    close_fd(input_);
  }

  // Copies what the pipe takes of the fed range, file to pipe in the kernel; closes the input
  // at the range's end. A child that closed its input has ended or taken what it wants; a
  // file that cannot be read, or ends before the range does, is a failure of the feed.
  void feed_input() {
    while (fed_.length > 0) {
      auto at = static_cast<off_t>(fed_.offset);
      const size_t step = static_cast<size_t>(std::min<uint64_t>(fed_.length, kFedPipeBytes));
      const ssize_t n = ::sendfile(input_, fed_.fd, &at, step);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        if (n == 0 || errno != EPIPE) feed_error_ = n == 0 ? EIO : errno;
        fed_.length = 0;
        break;
      }
      fed_.offset += static_cast<uint64_t>(n);
      fed_.length -= static_cast<uint64_t>(n);
    }
    close_fd(input_);
  }

  const bool terminal_;
  Output out_, err_;
  int input_ = -1;             // the stdin pipe, or the terminal's master side once more
  std::string_view secret_;    // the caller's; never copied
  std::string_view to_write_[2];
  std::string seen_;           // a terminal's output up to its prompt
  bool typed_ = false, line_done_ = false;
  ToolInputRange fed_;
  bool feeding_ = false;
  int feed_error_ = 0;
};

}  // namespace

StartedTool::StartedTool(StartedTool&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      input_(std::exchange(other.input_, -1)),
      secret_(std::exchange(other.secret_, nullptr)),
      piped_input_(std::exchange(other.piped_input_, false)) {}

StartedTool& StartedTool::operator=(StartedTool&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    input_ = std::exchange(other.input_, -1);
    secret_ = std::exchange(other.secret_, nullptr);
    piped_input_ = std::exchange(other.piped_input_, false);
  }
  return *this;
}

StartedTool::~StartedTool() { end(); }

// A program never waited for: its whole group is ended and the program reaped.
void StartedTool::end() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  close_fd(out_);
  close_fd(err_);
  close_fd(input_);
  secret_ = nullptr;
  piped_input_ = false;
}

Result<StartedTool> start_tool_process(const std::string& program, const std::vector<std::string>& args,
                                       const std::optional<std::string>& working_dir, const ToolExtras& extras) {
  auto spawned = spawn(program, args, working_dir, extras);
  if (!spawned) return fail(ErrorKind::EngineUnavailable, "spawn failed: " + io_text(spawned.error()));
  StartedTool tool;
  tool.pid_ = spawned->pid;
  tool.out_ = spawned->out;
  tool.err_ = spawned->err;
  tool.input_ = spawned->input;
  tool.secret_ = extras.secret ? &*extras.secret : nullptr;
  tool.piped_input_ = extras.piped_input;
  return tool;
}

Result<ToolRun> run_tool_process(const std::string& program, const std::vector<std::string>& args,
                                 const std::optional<std::string>& working_dir, uint64_t time_limit_seconds,
                                 const CancelFlag& cancel, const std::function<void()>& poll_hook,
                                 const ToolExtras& extras) {
  VL_TRY(auto tool, start_tool_process(program, args, working_dir, extras));
  return wait_tool_process(tool, time_limit_seconds, cancel, poll_hook);
}

namespace {

// A child that stops reading makes a write into its pipe (a secret, a fed input) raise SIGPIPE
// on the writing thread; while one of these lives the signal is held on this thread and taken
// back at the end, so that the write sees EPIPE whatever the process does with the signal.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_signal_);
    sigaddset(&pipe_signal_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal_, &before_);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~PipeSignalHeld() {
    if (!was_pending_) {
      const timespec none{};
      while (::sigtimedwait(&pipe_signal_, nullptr, &none) == SIGPIPE) {}
    }
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t pipe_signal_;
  sigset_t before_;
  bool was_pending_ = false;
};

// The wait of wait_tool_process, with the input fed from `fed` when given; the spawned child
// is the caller's, taken from a StartedTool.
Result<ToolRun> wait_spawned(const Spawned& spawned, const ToolSecret* secret, const ToolInputRange* fed,
                             uint64_t time_limit_seconds, const CancelFlag& cancel,
                             const std::function<void()>& poll_hook) {
  const PipeSignalHeld held_pipe_signal;
  const pid_t pid = spawned.pid;
  // The child is not reaped before the loop below, so the pid still names it. Its descriptor
  // wakes the loop the moment the child exits, so a tool that answers in a few milliseconds is
  // not held for a whole poll period; without one (a kernel older than 5.3) the child is looked
  // at once a period.
  const int child_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ChildStreams streams(spawned, secret, fed);
  int feed_failure = 0;  // the child is ended when its input cannot be fed

  // The child is looked at once a poll period, or as soon as it exits: while it runs, against
  // the cancel flag and the time limit, then the poll hook. Cancel and time-out end its whole
  // group: SIGTERM, a grace period, then SIGKILL. Its output is read all the while.
  ToolRun run;
  std::string wait_failure;
  const auto start = Clock::now();
  const auto limit = std::chrono::seconds(time_limit_seconds);
  const auto period = std::chrono::milliseconds(kToolPollMillis);
  std::optional<Clock::time_point> grace_end;  // while the group is asked to end
  bool gone = false;                           // the child is reaped
  bool woke = true;
  auto next_look = start;
  for (;;) {
    const auto now = Clock::now();
    if (woke || now >= next_look) {
      next_look = now + period;
      if (!gone) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          wait_failure = os_error_text(errno);
          ::kill(-pid, SIGTERM);
          ::kill(-pid, SIGKILL);
          break;
        }
        if (r == pid) {
          if (!grace_end) run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          // Nothing the tool started outlives the run (and keeps our pipes open).
          ::kill(-pid, SIGKILL);
          gone = true;
        } else if (grace_end) {
          if (now >= *grace_end) {
            ::kill(-pid, SIGKILL);  // stragglers that ignored SIGTERM
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            gone = true;
          }
        } else if (cancel.is_cancelled() || now - start > limit) {
          run.cancelled = cancel.is_cancelled();
          run.timed_out = !run.cancelled;
          ::kill(-pid, SIGTERM);
          grace_end = now + std::chrono::milliseconds(kToolTermGraceMillis);
        } else if (poll_hook) {
          poll_hook();
        }
      } else if (!streams.outputs_open()) {
        break;
      } else if (grace_end || cancel.is_cancelled() || now - start > limit) {
        // Its group is gone but something outside it still holds the output open: what is
        // there is taken, and a cancel or the time limit ends the wait for the rest.
        streams.finish();
        if (!grace_end) {
          run.exit_code.reset();
          run.cancelled = cancel.is_cancelled();
          run.timed_out = !run.cancelled;
        }
        break;
      }
    }
    if (gone && !streams.outputs_open()) break;
    const auto wait = std::max(Clock::duration::zero(), next_look - Clock::now());
    const int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    woke = streams.serve(wait_ms, gone ? -1 : child_fd);
    if (streams.feed_error() != 0 && feed_failure == 0) {
      feed_failure = streams.feed_error();
      if (!gone) ::kill(-pid, SIGKILL);
      woke = true;
    }
  }
  if (child_fd >= 0) ::close(child_fd);
  if (!wait_failure.empty()) return fail(ErrorKind::EngineUnavailable, wait_failure);
  if (feed_failure != 0) {
    return fail(ErrorKind::EngineUnavailable, "the program's input could not be read: " + io_text(feed_failure));
  }
  run.stdout_text = streams.take_stdout();
  run.stderr_text = streams.take_stderr();
  return run;
}

}  // namespace

Result<ToolRun> wait_tool_process(StartedTool& tool, uint64_t time_limit_seconds, const CancelFlag& cancel,
                                  const std::function<void()>& poll_hook) {
  if (!tool.running()) return fail(ErrorKind::EngineUnavailable, "the program was already waited for");
  // From here on the streams and the reaping are the wait's.
  const Spawned spawned{std::exchange(tool.pid_, -1), std::exchange(tool.out_, -1), std::exchange(tool.err_, -1),
                        std::exchange(tool.input_, -1)};
  const ToolSecret* secret = std::exchange(tool.secret_, nullptr);
  tool.piped_input_ = false;
  return wait_spawned(spawned, secret, nullptr, time_limit_seconds, cancel, poll_hook);
}

Result<ToolRun> wait_tool_process_with_input(StartedTool& tool, const ToolInputRange& input, uint64_t time_limit_seconds,
                                             const CancelFlag& cancel, const std::function<void()>& poll_hook) {
  if (!tool.running()) return fail(ErrorKind::EngineUnavailable, "the program was already waited for");
  if (!tool.piped_input_) return fail(ErrorKind::EngineUnavailable, "the program was not started to read a fed input");
  const Spawned spawned{std::exchange(tool.pid_, -1), std::exchange(tool.out_, -1), std::exchange(tool.err_, -1),
                        std::exchange(tool.input_, -1)};
  tool.secret_ = nullptr;
  tool.piped_input_ = false;
  return wait_spawned(spawned, nullptr, &input, time_limit_seconds, cancel, poll_hook);
}

namespace {

// Waits for the child on the executor, woken by its exit or by the executor's shutdown (the
// child, in a session of its own, may outlive us: it is then the system's to reap). Without
// a process descriptor (kernels before 5.3) the child stays unreaped until we end.
void reap_in_background(Executor& executor, pid_t pid) {
  // The descriptors live until both the waiter and the cancel hook are done with them.
  struct Reap {
    int pidfd = -1;
    int wake[2] = {-1, -1};
    ~Reap() {
      for (int fd : {pidfd, wake[0], wake[1]}) {
        if (fd >= 0) ::close(fd);
      }
    }
  };
  auto reap = std::make_shared<Reap>();
  reap->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (reap->pidfd < 0 || ::pipe2(reap->wake, O_CLOEXEC) != 0) return;
  (void)executor.spawn(
      "vl-reaper",
      [pid, reap] {
        pollfd fds[2] = {{reap->pidfd, POLLIN, 0}, {reap->wake[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        if ((fds[0].revents & POLLIN) != 0) {
          int status = 0;
          while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
        }
      },
      [reap] {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(reap->wake[1], &byte, 1);
      });
}

}  // namespace

Status spawn_detached(Executor& executor, const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds settle) {
  std::vector<char*> argv = spawn_argv(program, args);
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
  if (rc != 0) return fail(ErrorKind::Internal, os_error_text(rc));
  if (settle.count() > 0) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      const auto deadline = std::chrono::steady_clock::now() + settle;
      int ready = 0;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ready = ::poll(&fd, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
        if (ready >= 0 || errno != EINTR) break;
      }
      ::close(pidfd);
      if (ready > 0) {
        int status = 0;
        pid_t waited = -1;
        while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (waited == pid) {
          const std::string name = std::filesystem::path(program).filename().string();
          if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
          if (WIFEXITED(status))
            return fail(ErrorKind::Internal, name + " ended with exit status " + std::to_string(WEXITSTATUS(status)));
          if (WIFSIGNALED(status))
            return fail(ErrorKind::Internal, name + " ended by signal " + std::to_string(WTERMSIG(status)));
          return {};
        }
      }
    }
  }
  reap_in_background(executor, pid);
  return {};
}

ReadOnlyLoop::ReadOnlyLoop(ReadOnlyLoop&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
}

ReadOnlyLoop& ReadOnlyLoop::operator=(ReadOnlyLoop&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ReadOnlyLoop::~ReadOnlyLoop() {
  if (fd_ >= 0) ::close(fd_);  // the device detaches itself with its last holder
}

Result<ReadOnlyLoop> open_read_only_loop(const std::string& backing) {
  constexpr int kAttempts = 8;  // another process may take the free device first
  const int backing_fd = ::open(backing.c_str(), O_RDONLY | O_CLOEXEC);
  if (backing_fd < 0) return std::unexpected(error_from_errno(errno));
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    const int e = errno;
    ::close(backing_fd);
    return std::unexpected(error_from_errno(e));
  }
  Result<ReadOnlyLoop> result = std::unexpected(DomainError(ErrorKind::NotSupported, "no free loop device"));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      result = std::unexpected(error_from_errno(errno));
      break;
    }
    std::string path = "/dev/loop" + std::to_string(number);
    const int loop_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (loop_fd < 0) {
      result = std::unexpected(error_from_errno(errno));
      break;
    }
    loop_config config{};
    config.fd = static_cast<uint32_t>(backing_fd);
    config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop_fd, LOOP_CONFIGURE, &config) == 0) {
      ReadOnlyLoop loop;
      loop.path_ = std::move(path);
      loop.fd_ = loop_fd;
      result = std::move(loop);
      break;
    }
    const int e = errno;
    ::close(loop_fd);
    if (e != EBUSY) {
      result = std::unexpected(error_from_errno(e));
      break;
    }
  }
  ::close(control);
  ::close(backing_fd);
  return result;
}

}  // namespace vl::platform
