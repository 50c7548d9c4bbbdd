// The browser shell's sockets: loopback only, reads and writes against deadlines, and the
// wake-up that ends waits for reading and accepting, but not writing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/loopback_listener.h"
#include "platform/unique_fd.h"

namespace vl::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client socket connected to 127.0.0.1:port, reads bounded by a minute.
UniqueFd connect_to(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  timeval minute{60, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &minute, sizeof minute);
  return fd;
}

// What the peer sends until it closes its side.
std::string read_to_end(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

// Accepts one connection, waiting up to a minute.
std::optional<LoopbackConnection> accept_one(LoopbackListener& listener) {
  for (int i = 0; i < 60; ++i) {
    auto accepted = listener.accept(1000ms);
    if (accepted) return std::move(*accepted);
    if (listener_broken(accepted.error())) break;
  }
  return std::nullopt;
}

struct Pair {
  LoopbackListener listener;
  UniqueFd client;
  LoopbackConnection server;
};

std::optional<Pair> connected_pair() {
  auto listener = LoopbackListener::open(0);
  if (!listener) return std::nullopt;
  UniqueFd client = connect_to(listener->port());
  if (!client.valid()) return std::nullopt;
  auto server = accept_one(*listener);
  if (!server) return std::nullopt;
  return Pair{std::move(*listener), std::move(client), std::move(*server)};
}

TEST(LoopbackListenerTest, ListensOnLoopbackOnlyAndRefusesBadOrTakenPorts) {
  auto listener = LoopbackListener::open(0);
  ASSERT_TRUE(listener.has_value());
  ASSERT_GT(listener->port(), 0);

  auto again = LoopbackListener::open(listener->port());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().os_code, EADDRINUSE);
  EXPECT_EQ(again.error().operation(), "listen");
  for (int port : {-1, 65536}) {
    auto bad = LoopbackListener::open(port);
    ASSERT_FALSE(bad.has_value()) << port;
    EXPECT_EQ(bad.error().os_code, EINVAL) << port;
  }

  // Nothing listens on the machine's other addresses: a connection to the port through any
  // address but loopback is refused (where the machine has one).
  UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in outward{};
  outward.sin_family = AF_INET;
  outward.sin_port = htons(9);
  outward.sin_addr.s_addr = inet_addr("192.0.2.1");
  sockaddr_in own{};
  socklen_t len = sizeof own;
  if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&outward), sizeof outward) == 0 &&
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&own), &len) == 0 &&
      own.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
    UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    own.sin_port = htons(static_cast<uint16_t>(listener->port()));
    EXPECT_NE(::connect(other.get(), reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
  }
}

TEST(LoopbackListenerTest, ReadsWritesAndSeesThePeerLeave) {
  auto pair = connected_pair();
  ASSERT_TRUE(pair.has_value());
  auto& [listener, client, server] = *pair;

  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Never more than asked for at once.
  std::string got;
  for (size_t before = 0; got.size() < request.size(); before = got.size()) {
    ASSERT_TRUE(server.read_some(got, Clock::now() + 60s, 4));
    EXPECT_LE(got.size() - before, 4u);
  }
  EXPECT_EQ(got, request);
  EXPECT_FALSE(server.peer_gone());

  // Nothing more arrives: the read ends at its deadline, never before it (callers tell a
  // timeout from a closed connection by the clock), whatever fraction of a millisecond it has.
  for (auto wait : {50ms + 0us, 20ms + 300us, 20ms + 700us, 5ms + 999us}) {
    const auto deadline = Clock::now() + wait;
    EXPECT_FALSE(server.read_some(got, deadline, 1024));
    EXPECT_GE(Clock::now(), deadline) << wait.count();
  }
  EXPECT_EQ(got, request);

  // A large answer goes out whole, and the end of it reaches the client.
  const std::string answer(4 << 20, 'x');
  std::thread reader([&] { EXPECT_EQ(read_to_end(client.get()), answer); });
  EXPECT_TRUE(server.write_all(answer, Clock::now() + 60s));
  server.shutdown_write();
  reader.join();

  client.reset();
  std::string rest;
  EXPECT_FALSE(server.read_some(rest, Clock::now() + 60s, 1024));
  EXPECT_TRUE(server.peer_gone());
  EXPECT_FALSE(server.write_all(std::string(1 << 20, 'y'), Clock::now() + 60s));
}

TEST(LoopbackListenerTest, WakeUpEndsReadsAndAcceptsButNotWrites) {
  auto pair = connected_pair();
  ASSERT_TRUE(pair.has_value());
  auto& [listener, client, server] = *pair;

  // A read that would wait a minute ends once another thread raises the wake-up, and so does
  // every read after, even with bytes waiting.
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    listener.wake();
  });
  std::string got;
  EXPECT_FALSE(server.read_some(got, Clock::now() + 60s, 1024));
  waker.join();
  ASSERT_EQ(::send(client.get(), "abc", 3, MSG_NOSIGNAL), 3);
  EXPECT_FALSE(server.read_some(got, Clock::now() + 60s, 1024));
  EXPECT_TRUE(got.empty());

  UniqueFd second = connect_to(listener.port());
  ASSERT_TRUE(second.valid());
  auto accepted = listener.accept(60s);
  ASSERT_FALSE(accepted.has_value());
  EXPECT_FALSE(listener_broken(accepted.error()));

  // An answer still goes out after the wake-up.
  EXPECT_TRUE(server.write_all("done", Clock::now() + 60s));
  server.shutdown_write();
  EXPECT_EQ(read_to_end(client.get()), "done");
}

TEST(LoopbackListenerTest, WakerOutlivesTheListener) {
  auto pair = connected_pair();
  ASSERT_TRUE(pair.has_value());
  std::function<void()> wake = pair->listener.waker();
  LoopbackConnection server = std::move(pair->server);
  UniqueFd client = std::move(pair->client);
  pair.reset();  // the listener is gone; its connection and waker stay usable

  wake();
  std::string got;
  EXPECT_FALSE(server.read_some(got, Clock::now() + 60s, 1024));
  EXPECT_TRUE(server.write_all("still here", Clock::now() + 60s));
}

}  // namespace
}  // namespace vl::platform
