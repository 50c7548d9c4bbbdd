#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "platform/signals.h"

namespace vl::platform {
namespace {

// SIGINT and SIGTERM only end the wait, the process carries on; a broken pipe is an error,
// not the end of the process; and the wait can be ended without a signal.
TEST(SignalsTest, TerminationSignalsEndTheWaitOnly) {
  ASSERT_TRUE(catch_termination_signals());
  ASSERT_TRUE(catch_termination_signals());  // a second call keeps the first set-up

  for (int sig : {SIGTERM, SIGINT}) {
    std::thread waiter([] { wait_for_termination(); });
    ASSERT_EQ(::raise(sig), 0);
    waiter.join();
  }
  std::thread waiter([] { wait_for_termination(); });
  end_termination_wait();
  waiter.join();

  struct sigaction pipe_action {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe_action), 0);
  EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace vl::platform
