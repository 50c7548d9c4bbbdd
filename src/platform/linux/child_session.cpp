#include "platform/child_session.h"
#include "platform/linux/spawn_argv.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

extern char** environ;

namespace vl::platform {

namespace {

// Rounds down for poll: 12.7 ms left gives 12, and a passed deadline gives 0, which makes poll
// look once without waiting.
int remaining_millis(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 60'000));
}

}  // namespace

ChildSession::ChildSession(ChildSession&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), fd_(std::exchange(other.fd_, -1)) {}

ChildSession& ChildSession::operator=(ChildSession&& other) noexcept {
  if (this != &other) {
    // The helper already held must end first, or its process and socket would be left without an
    // owner.
    end();
    pid_ = std::exchange(other.pid_, -1);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ChildSession::~ChildSession() { end(); }

Result<ChildSession> ChildSession::start(const std::string& program, const std::vector<std::string>& args) {
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail(ErrorKind::EngineUnavailable, "spawn failed: " + error_from_errno(errno).message);
  }
  std::vector<char*> argv = spawn_argv(program, args);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  // dup2 clears close-on-exec on the copies: only fds 0, 1 and 2 reach the helper.
  ::posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
  ::posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(pair[1]);
  if (rc != 0) {
    ::close(pair[0]);
    return fail(ErrorKind::EngineUnavailable, "spawn failed: " + error_from_errno(rc).message);
  }
  ChildSession session;
  session.pid_ = pid;
  session.fd_ = pair[0];
  return session;
}

// One deadline covers sending and receiving. reply must have exactly the size of the helper's
// answer, since only a full buffer counts as success.
bool ChildSession::exchange(std::span<const uint8_t> request, std::span<uint8_t> reply, std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t sent = 0;
  while (sent < request.size()) {
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, remaining_millis(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0) break;
    // MSG_NOSIGNAL turns a write to a dead helper into an error instead of a SIGPIPE, and
    // MSG_DONTWAIT leaves all waiting to poll, which knows the deadline.
    const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  size_t got = 0;
  while (sent == request.size() && got < reply.size()) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_millis(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // POLLHUP is not tested here: bytes sent before the helper exited can still be read, and recv
    // returns 0 after them.
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd_, reply.data() + got, reply.size() - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (sent == request.size() && got == reply.size()) return true;
  // After a partial exchange, a late reply could be taken for the answer to the next request, so
  // the session cannot go on.
  end();
  return false;
}

// May be called again, or on a moved-from session, because -1 marks what is already gone. The
// negative pid kills the whole group, including children the helper left in it.
void ChildSession::end() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

// With the program at /opt/app/bin/main, "../lib/tool" becomes /opt/app/lib/tool.
std::string helper_program_path(const std::string& relative) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return relative;
  return (exe.parent_path() / relative).lexically_normal().string();
}

}  // namespace vl::platform
