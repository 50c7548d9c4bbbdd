// The program's entry: `vellarn` opens the desktop window, `vellarn --serve [--port N]` runs the
// loopback browser shell.

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "engine/registry.h"
#include "shell/browser_shell.h"
#include "shell/desktop_shell.h"
#include "shell/startup.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

void note_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(g_signal_pipe[1], &byte, 1);
}

int usage() {
  std::fprintf(stderr, "usage: vellarn [--serve [--port N]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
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
    const int status = vl::shell::run_desktop_shell(std::vector<std::string>(argv, argv + argc));
    std::fflush(nullptr);
    std::_Exit(status);
  }

  // SIGINT and SIGTERM only note themselves on a pipe; one thread reads it and ends the server.
  // A handler rather than a blocked mask, since libraries may have started threads of their own
  // before main, and those would otherwise take the default action.
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = note_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::atomic<vl::shell::BrowserShell*> shell_ptr{nullptr};
  auto app = vl::shell::setup_app([&shell_ptr](const std::string& name, const std::string& payload) {
    if (auto* shell = shell_ptr.load()) shell->emit(name, payload);
  });
  if (app->data_dir) {
    auto lock = vl::shell::acquire_instance_lock(*app->data_dir);
    if (!lock) {
      std::fprintf(stderr, "vellarn: %s\n", lock.error().message.c_str());
      return 1;
    }
  }
  auto token = vl::shell::random_token();
  if (!token) {
    std::fprintf(stderr, "vellarn: %s\n", token.error().message.c_str());
    return 1;
  }
  vl::shell::BrowserShell shell(vl::shell::core_command_handler(app), *token);
  auto bound = shell.bind(port);
  if (!bound) {
    std::fprintf(stderr, "vellarn: %s\n", bound.error().message.c_str());
    return 1;
  }
  shell_ptr = &shell;

  std::thread waiter([&shell] {
    char byte = 0;
    while (read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    shell.stop();
  });
  std::cout << shell.ready_line() << std::endl;
  // The outside tools are asked for their versions once the server has given its first answer,
  // not before: starting a tool competes with that answer for the processor. The process waits
  // for the answers before it ends, so no tool outlives it.
  std::mutex versions_mutex;
  std::condition_variable versions_cv;
  bool answered = false;
  bool ended = false;
  shell.after_first_answer([&] {
    {
      std::lock_guard lock(versions_mutex);
      answered = true;
    }
    versions_cv.notify_all();
  });
  std::thread versions([&] {
    {
      std::unique_lock lock(versions_mutex);
      versions_cv.wait(lock, [&] { return answered || ended; });
      if (!answered) return;
    }
    if (app->engines) {
      for (const auto& engine : app->engines->adapter_engines) (void)engine->version();
    }
  });
  shell.run();
  {
    std::lock_guard lock(versions_mutex);
    ended = true;
  }
  versions_cv.notify_all();
  vl::shell::cancel_running_jobs(*app);
  versions.join();
  shell_ptr = nullptr;
  // The waiter may still wait for a signal when the server ended on its own: end the process here.
  std::fflush(nullptr);
  std::_Exit(0);
}
