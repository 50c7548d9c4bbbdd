// The browser shell's connections are tasks on the executor: its one shutdown stops the
// shell, wakes a connection waiting for a request (no 408 after the header time-out), ends an
// event stream, and waits for them all.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/executor.h"
#include "shell/browser_shell.h"
#include "shell/serve_support.h"

namespace vl::shell {
namespace {

int connect_to(int port) {
  const int fd = test::connect_loopback(port);
  if (fd < 0) return -1;
  timeval minute{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &minute, sizeof minute);
  return fd;
}

bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads until `marker` has arrived (or, with an empty marker, until the server closes).
std::string read_until(int fd, const std::string& marker) {
  std::string got;
  char buf[4096];
  while (marker.empty() || got.find(marker) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(BrowserShellShutdown, ExecutorShutdownEndsWaitingConnectionsAndStreams) {
  platform::Executor executor(8);
  BrowserShell shell([](std::string, std::optional<nlohmann::json>, std::function<void(ipc::Answer)>) { return false; },
                     "token", &executor);
  auto port = shell.bind(0);
  ASSERT_TRUE(port.has_value());
  std::thread server([&] { shell.run(); });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(*port) + "\r\n";

  // A kept-alive connection that has had one answer and then sends half of the next request.
  const int idle = connect_to(*port);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(send_text(idle, "GET /?token=token HTTP/1.1\r\n" + host + "\r\n"));
  const std::string first = read_until(idle, "</html>");
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first.substr(0, 200);
  ASSERT_TRUE(send_text(idle, "GET / HTTP/1.1\r\n"));

  // An open event stream.
  const int stream = connect_to(*port);
  ASSERT_GE(stream, 0);
  ASSERT_TRUE(send_text(stream, "GET /events HTTP/1.1\r\n" + host + "X-Vellarn-Token: token\r\n\r\n"));
  const std::string head = read_until(stream, "\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream")) << head;

  EXPECT_EQ(executor.pending(), 2u);
  executor.shutdown();
  EXPECT_EQ(executor.pending(), 0u);

  // Both were closed by the server: the waiting one without an answer, the stream after its head.
  EXPECT_EQ(read_until(idle, ""), "");
  EXPECT_EQ(read_until(stream, ""), "");
  ::close(idle);
  ::close(stream);
  server.join();  // the shutdown stopped the shell too
}

}  // namespace
}  // namespace vl::shell
