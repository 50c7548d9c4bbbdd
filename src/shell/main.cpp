// The program's entry: `vellarn --serve [--port N]` runs the loopback browser shell.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "shell/browser_shell.h"
#include "shell/startup.h"

namespace {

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
    std::fprintf(stderr, "vellarn: this build has no desktop window yet; run `vellarn --serve`\n");
    return 2;
  }

  // SIGINT and SIGTERM are taken by one thread with sigwait, so the end is orderly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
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

  std::thread waiter([&shell, signals] {
    int received = 0;
    sigwait(&signals, &received);
    shell.stop();
  });
  std::cout << shell.ready_line() << std::endl;
  shell.run();
  vl::shell::cancel_running_jobs(*app);
  shell_ptr = nullptr;
  // The waiter may still sit in sigwait when the server ended on its own: end the process here.
  std::fflush(nullptr);
  std::_Exit(0);
}
