// The browser shell's sockets: a listener on 127.0.0.1 only, and the connections it accepts,
// read and written against deadlines. The listener has a wake-up that, once raised, ends every
// wait in accept() and in its connections' reads at once and from then on, so that a stopping
// server is not held by a client that sends nothing. Writes are not woken: an answer still
// goes out, within its own time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "domain/error.h"
#include "platform/unique_fd.h"

namespace vl::platform {

class LoopbackConnection;

namespace detail {
struct WakePipe;
}  // namespace detail

// Whether accept()'s failure means the listener will not give connections any more (waiting
// on it failed: the context's operation is "poll"). Any other failure (the time passed, a
// signal came, the wake-up is raised, or the accept itself failed: "accept") is worth another
// wait.
inline bool listener_broken(const DomainError& error) { return error.operation() == "poll"; }

class LoopbackListener {
 public:
  // Listens on 127.0.0.1:port (0: a free port the system picks), close-on-exec; the error
  // number (os_code) and the call that failed when it cannot.
  [[nodiscard]] static Result<LoopbackListener> open(int port);

  // The port listened on.
  int port() const { return port_; }

  // Waits at most `timeout` for a connection and takes it.
  [[nodiscard]] Result<LoopbackConnection> accept(std::chrono::milliseconds timeout);

  // Raises the wake-up; safe from any thread.
  void wake() const;
  // The same as a callable that stays valid after the listener is gone.
  std::function<void()> waker() const;

 private:
  LoopbackListener(UniqueFd socket, std::shared_ptr<detail::WakePipe> wake, int port)
      : socket_(std::move(socket)), wake_(std::move(wake)), port_(port) {}
  UniqueFd socket_;
  std::shared_ptr<detail::WakePipe> wake_;
  int port_ = 0;
};

// One accepted connection, closed when destroyed.
class LoopbackConnection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Appends what arrives before the deadline, at most `most` bytes; false on the peer's end,
  // an error, the deadline or the listener's wake-up.
  bool read_some(std::string& into, Deadline deadline, size_t most);
  // Writes all of data before the deadline; false when it could not.
  bool write_all(std::string_view data, Deadline deadline);
  // The same for pieces sent one after another as one text, without joining them first (a
  // head before a large body).
  bool write_all(std::span<const std::string_view> pieces, Deadline deadline);
  // Ends the sending side, so the peer sees the end of what we sent.
  void shutdown_write();
  // Ends both sides: a read waiting on this connection in another thread returns false at
  // once. Safe from any thread while the connection lives.
  void abort();
  // Whether the peer has closed (or broken) its side; never waits.
  bool peer_gone() const;

 private:
  friend class LoopbackListener;
  LoopbackConnection(UniqueFd socket, std::shared_ptr<detail::WakePipe> wake)
      : socket_(std::move(socket)), wake_(std::move(wake)) {}
  UniqueFd socket_;
  std::shared_ptr<detail::WakePipe> wake_;
};

}  // namespace vl::platform
