/*
 * Listens on the IPv4 loopback address and reads and writes accepted connections under deadlines.
 * Opening the listener also makes one wake pipe, which it shares with every connection it accepts.
 * Accepting and reading poll their socket together with that pipe, so a single wake ends them all,
 * those waiting now and those begun later. Writing polls the socket alone and does not notice a
 * wake. Failures while listening or accepting come back as errors, while reads and writes answer
 * only true or false.
 */
#include "platform/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace vl::platform {

namespace detail {

// A pipe whose reading end turns readable for good once one byte is written: it is never
// drained, so every later poll sees it too.
struct WakePipe {
  UniqueFd read_end;
  UniqueFd write_end;

  void raise() const {
    const char c = 1;
    ssize_t n;
    do {
      n = ::write(write_end.get(), &c, 1);
    } while (n < 0 && errno == EINTR);
  }
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// The longest single poll: a deadline further out is waited for in slices.
constexpr long long kPollSliceMillis = 1000;

// Rounded up, so that a wait never ends before its deadline: a read that returns at its
// deadline is then known to have timed out, not to have seen the peer leave.
long long millis_left(Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

}  // namespace

Result<LoopbackListener> LoopbackListener::open(int port) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  if (port < 0 || port > 65535) return fail(error_from_errno(EINVAL, "listen", where));
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(error_from_errno(errno, "socket", where));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 passes the range check and lets the kernel choose a free port. getsockname then
  // overwrites addr with the bound address, so the port handed on below is the real one.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 128) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(error_from_errno(errno, "listen", where));
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(error_from_errno(errno, "pipe", where));
  auto wake = std::make_shared<detail::WakePipe>();
  wake->read_end = UniqueFd(ends[0]);
  wake->write_end = UniqueFd(ends[1]);
  return LoopbackListener(std::move(fd), std::move(wake), ntohs(addr.sin_port));
}

Result<LoopbackConnection> LoopbackListener::accept(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_->read_end.get(), POLLIN, 0}};
  // A negative timeout becomes 0, a plain look without waiting; poll itself would take it as
  // waiting forever.
  const int r = ::poll(fds, 2, static_cast<int>(std::clamp<long long>(timeout.count(), 0, INT32_MAX)));
  // An interrupted wait is not resumed here: the caller gets EINTR and decides whether to call
  // again.
  if (r < 0 && errno != EINTR) return fail(error_from_errno(errno, "poll", ""));
  if (r < 0) return fail(error_from_errno(EINTR, "accept", ""));
  if (r == 0) return fail(error_from_errno(ETIMEDOUT, "accept", ""));
  // The wake is tested before the socket, so a connection that arrives together with it is not
  // accepted. Once woken, the listener answers ECANCELED from then on.
  if ((fds[1].revents & POLLIN) || !(fds[0].revents & POLLIN)) return fail(error_from_errno(ECANCELED, "accept", ""));
  UniqueFd fd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd.valid()) return fail(error_from_errno(errno, "accept", ""));
  return LoopbackConnection(std::move(fd), wake_);
}

void LoopbackListener::wake() const { wake_->raise(); }

std::function<void()> LoopbackListener::waker() const {
  // The function holds its own share of the pipe, not a pointer to the listener, so it may be
  // called after the listener is gone.
  return [wake = wake_] { wake->raise(); };
}

bool LoopbackConnection::read_some(std::string& into, Deadline deadline, size_t most) {
  for (;;) {
    const long long left = millis_left(deadline);
    if (left <= 0) return false;
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_->read_end.get(), POLLIN, 0}};
    const int r = ::poll(fds, 2, static_cast<int>(std::min(left, kPollSliceMillis)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // A wake wins over data already waiting, which stays unread.
    if (fds[1].revents & POLLIN) return false;
    // Only a slice has run out; the top of the loop decides whether the deadline has.
    if (r == 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(socket_.get(), buf, std::min(sizeof buf, most), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero is the peer's orderly end of sending; it is reported like an error, with nothing
    // appended.
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
}

bool LoopbackConnection::write_all(std::string_view data, Deadline deadline) {
  return write_all(std::span<const std::string_view>(&data, 1), deadline);
}

bool LoopbackConnection::write_all(std::span<const std::string_view> pieces, Deadline deadline) {
  std::vector<iovec> parts;
  parts.reserve(pieces.size());
  for (const std::string_view piece : pieces) {
    // Empty pieces are dropped: a send made only of them would return 0, which is taken for a
    // failure below.
    if (!piece.empty()) parts.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  size_t first = 0;
  while (first < parts.size()) {
    const long long left = millis_left(deadline);
    if (left <= 0) return false;
    pollfd p{socket_.get(), POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT32_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    msghdr message{};
    message.msg_iov = parts.data() + first;
    // The kernel refuses more than IOV_MAX parts in one call, so a longer list goes out over
    // several rounds.
    message.msg_iovlen = std::min<size_t>(parts.size() - first, IOV_MAX);
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which by default ends the
    // process.
    const ssize_t n = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    // Past what was sent: whole pieces, then the start of the next.
    auto sent = static_cast<size_t>(n);
    while (sent > 0 && first < parts.size() && sent >= parts[first].iov_len) sent -= parts[first++].iov_len;
    // With pieces of 10 and 20 bytes and 14 sent, the first is passed over and the second resumes
    // at byte 4 with 16 left.
    if (sent > 0 && first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + sent;
      parts[first].iov_len -= sent;
    }
  }
  return true;
}

void LoopbackConnection::shutdown_write() { ::shutdown(socket_.get(), SHUT_WR); }

// The descriptor stays open, so its number cannot be reused while another thread still polls it;
// that poll returns.
void LoopbackConnection::abort() { ::shutdown(socket_.get(), SHUT_RDWR); }

bool LoopbackConnection::peer_gone() const {
  pollfd p{socket_.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP)) return true;
  char c;
  // Peeking leaves a waiting byte for the next read; unread data therefore counts as a peer still
  // there.
  const ssize_t n = ::recv(socket_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0;
}

}  // namespace vl::platform
