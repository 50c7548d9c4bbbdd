// A helper kept running for exchanges over its standard input and output: answers come back
// whole, and a helper that dies, closes early or hangs fails the exchange and ends the session
// within the time limit, without ending the caller.
#include "platform/child_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vl::platform {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(ChildSession, ExchangesWithAHelperAndEndsWhenItFails) {
  using namespace std::chrono_literals;
  // cat answers each request with the same bytes, as often as asked.
  auto echo = ChildSession::start("/bin/cat", {});
  ASSERT_TRUE(echo) << echo.error().message;
  for (const std::string_view text : {"first", "second request"}) {
    std::vector<uint8_t> reply(text.size());
    ASSERT_TRUE(echo->exchange(bytes_of(text), reply, 5s));
    EXPECT_EQ(std::string(reply.begin(), reply.end()), text);
  }
  echo->end();
  std::vector<uint8_t> none(1);
  EXPECT_FALSE(echo->exchange(bytes_of("x"), none, 1s));

  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;
  };
  const Case failing[] = {
      {"ends at once", "/bin/true", {}},
      {"answers short", "/usr/bin/head", {"-c", "2"}},
      {"never answers", "/bin/sleep", {"30"}},
  };
  for (const auto& c : failing) {
    auto session = ChildSession::start(c.program, c.args);
    ASSERT_TRUE(session) << c.what;
    std::vector<uint8_t> reply(8);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session->exchange(bytes_of("12345678"), reply, 500ms)) << c.what;
    EXPECT_FALSE(session->running()) << c.what;
    // A hung helper is given up at the limit, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
  }

  auto missing = ChildSession::start("/nonexistent/helper", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::EngineUnavailable);
  EXPECT_TRUE(missing.error().message.starts_with("spawn failed: ")) << missing.error().message;
}

}  // namespace
}  // namespace vl::platform
