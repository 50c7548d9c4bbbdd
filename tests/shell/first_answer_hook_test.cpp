// The shell's hook after its first answer: not before any answer, once however many follow.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/executor.h"
#include "shell/browser_shell.h"

namespace vl::shell {
namespace {

TEST(BrowserShellFirstAnswer, HookRunsOnceAfterTheFirstAnswer) {
  // An executor of its own: another test in this process may have shut the process's down.
  platform::Executor executor(4);
  BrowserShell shell([](std::string, std::optional<nlohmann::json>, std::function<void(ipc::Answer)>) { return false; },
                     "token", &executor);
  auto port = shell.bind(0);
  ASSERT_TRUE(port.has_value());
  std::atomic<int> calls{0};
  std::promise<void> ran;
  shell.after_first_answer([&] {
    if (calls.fetch_add(1) == 0) ran.set_value();
  });
  std::thread server([&] { shell.run(); });
  EXPECT_EQ(calls.load(), 0);

  httplib::Client client("127.0.0.1", *port);
  client.set_connection_timeout(5);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get("/?token=token");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  auto refused = client.Get("/no-token-here");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->status, 200);
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  shell.stop();
  server.join();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace vl::shell
