#pragma once

// The loopback browser shell: serves the embedded page and the command and event endpoints on
// 127.0.0.1 only, to a browser that holds this run's random token.

#include <functional>
#include <memory>
#include <string>

#include "domain/error.h"
#include "shell/command_handler.h"

namespace vl::platform {
class Executor;
}  // namespace vl::platform

namespace vl::shell {

// 32 random bytes from the kernel as 64 hex digits.
[[nodiscard]] Result<std::string> random_token();

// Equal length and content, compared without an early exit.
bool token_matches(std::string_view given, std::string_view expected);

class BrowserShell {
 public:
  // Each connection is served by a blocking task on executor (null: the process's executor);
  // that executor's shutdown stops the shell and waits for the connections it still serves.
  BrowserShell(CommandHandler handler, std::string token, platform::Executor* executor = nullptr);
  ~BrowserShell();
  BrowserShell(const BrowserShell&) = delete;
  BrowserShell& operator=(const BrowserShell&) = delete;

  // Binds 127.0.0.1:port (0 picks a free port); the bound port.
  [[nodiscard]] Result<int> bind(int port);
  // Accepts connections until stop(); blocks the calling thread. Connections still open then
  // end on their own: stop() wakes every read and ends every event stream, and an answer
  // still being written has its time-out.
  void run();
  // Ends run() and every open event stream, and wakes every connection waiting for a
  // request; safe from any thread.
  void stop();
  // Queues one event for every open event stream; safe from any thread.
  void emit(const std::string& name, const std::string& payload);

  // Runs once, on the connection's task, after the first answer has been written; set before run().
  void after_first_answer(std::function<void()> hook);

  // The ready line: {"url","port","token"}.
  std::string ready_line() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the connections' tasks
};

}  // namespace vl::shell
