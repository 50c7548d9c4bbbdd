// The program's entry: `vellarn` opens the desktop window, `vellarn --serve [--port N]` runs the
// loopback browser shell.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/registry.h"
#include "ipc/relaunch.h"
#include "platform/executor.h"
#include "platform/memory.h"
#include "platform/signals.h"
#include "shell/browser_shell.h"
#include "shell/desktop_shell.h"
#include "shell/startup.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: vellarn [--serve [--port N]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vl::platform::return_large_blocks_promptly();
  bool serve = false;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--serve") {
      serve = true;
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0 || value > 65535) return usage();
      port = static_cast<int>(value);
    } else {
      return usage();
    }
  }
  if (!serve) {
    vl::ipc::enable_desktop_relaunch();
    const int status = vl::shell::run_desktop_shell(std::vector<std::string>(argv, argv + argc));
    // The shell has ended the App's work; what else ran on the executor ends here.
    vl::platform::Executor::process().shutdown();
    (void)vl::platform::release_worker_threads();
    return status;
  }

  // SIGINT and SIGTERM only note themselves; one thread waits for the note and ends the server.
  if (!vl::platform::catch_termination_signals()) return 1;

  std::atomic<vl::shell::BrowserShell*> shell_ptr{nullptr};
  auto app = vl::shell::setup_app([&shell_ptr](const std::string& name, const std::string& payload) {
    if (auto* shell = shell_ptr.load()) shell->emit(name, payload);
  });
  if (app->data_dir) {
    auto lock = vl::shell::acquire_instance_lock(*app->data_dir);
    if (!lock) {
      std::fprintf(stderr, "vellarn: %s\n", vl::shell::error_line(lock.error()).c_str());
      return 1;
    }
  }
  auto token = vl::shell::random_token();
  if (!token) {
    std::fprintf(stderr, "vellarn: %s\n", vl::shell::error_line(token.error()).c_str());
    return 1;
  }
  vl::shell::BrowserShell shell(vl::shell::core_command_handler(app), *token, &app->executor);
  auto bound = shell.bind(port);
  if (!bound) {
    std::fprintf(stderr, "vellarn: %s\n", vl::shell::error_line(bound.error()).c_str());
    return 1;
  }
  shell_ptr = &shell;

  std::thread waiter([&shell] {
    vl::platform::wait_for_termination();
    shell.stop();
  });
  std::cout << shell.ready_line() << std::endl;
  // The outside tools are asked for their versions once the server has given its first answer,
  // not before: starting a tool competes with that answer for the processor. The executor's
  // shutdown ends the wait and waits for the answers, so no tool outlives the process.
  struct FirstAnswer {
    std::mutex mutex;
    std::condition_variable cv;
    bool answered = false;
    bool ended = false;
  };
  const auto first = std::make_shared<FirstAnswer>();
  shell.after_first_answer([first] {
    {
      std::lock_guard lock(first->mutex);
      first->answered = true;
    }
    first->cv.notify_all();
  });
  const auto end_wait = [first] {
    {
      std::lock_guard lock(first->mutex);
      first->ended = true;
    }
    first->cv.notify_all();
  };
  (void)app->executor.spawn("vl-versions", [app, first] {
    {
      std::unique_lock lock(first->mutex);
      first->cv.wait(lock, [&] { return first->answered || first->ended; });
      if (!first->answered) return;
    }
    if (app->engines) {
      for (const auto& engine : app->engines->adapter_engines) (void)engine->version();
    }
  }, end_wait);
  shell.run();
  // Also waits for the connections still being served, which the server's stop has woken.
  vl::shell::cancel_running_jobs(*app);
  shell_ptr = nullptr;
  // The waiter still waits for a signal when the server ended on its own: wake it.
  vl::platform::end_termination_wait();
  waiter.join();
  (void)vl::platform::release_worker_threads();
  return 0;
}
