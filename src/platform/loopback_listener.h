// The browser shell's sockets: a listener on 127.0.0.1 only, and the connections it accepts,
// read and written against deadlines. The listener has a wake-up that, once raised, ends every
// wait in accept() and in its connections' reads at once and from then on, so that a stopping
// server is not held by a client that sends nothing. Writes are not woken: an answer still
// goes out, within its own time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace vl::platform {

class LoopbackConnection;

namespace detail {
struct WakePipe;
}  // namespace detail

// Why accept() gave no connection.
enum class AcceptMiss : uint8_t {
  Nothing,  // the time passed, a signal came, the wake-up is raised, or the accept itself failed
  Broken,   // waiting on the listener failed: it will not give connections any more
};

class LoopbackListener {
 public:
  // Listens on 127.0.0.1:port (0: a free port the system picks), close-on-exec; the error
  // number when it cannot.
  [[nodiscard]] static std::expected<LoopbackListener, int> open(int port);

  // The port listened on.
  int port() const { return port_; }

  // Waits at most `timeout` for a connection and takes it.
  [[nodiscard]] std::expected<LoopbackConnection, AcceptMiss> accept(std::chrono::milliseconds timeout);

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
