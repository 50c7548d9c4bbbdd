// Runs the real `vellarn --serve` as a child process for the shell's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace vl::test {

namespace fs = std::filesystem;

// A raw connection to 127.0.0.1:port, or -1.
inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Served {
  pid_t pid = -1;
  FILE* out = nullptr;
  nlohmann::json ready;
  // Set only when the child ends before printing a line; a failed exec shows up here as 127.
  int exit_code = -1;
};

// Runs the program with its own data directory; reads the ready line (empty object on failure).
inline Served start_serve(const fs::path& data_home) {
  Served s;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return s;
  s.pid = fork();
  if (s.pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    const std::string exe = std::string(VL_BINARY_DIR) + "/bin/vellarn";
    execl(exe.c_str(), exe.c_str(), "--serve", "--port", "0", static_cast<char*>(nullptr));
    // Uses _exit so that the forked copy neither runs the test process's exit handlers nor flushes
    // its buffered output a second time.
    _exit(127);
  }
  // While the parent held this write end, fgets could never see end of file from a child that died
  // silently.
  close(pipe_fds[1]);
  s.out = fdopen(pipe_fds[0], "r");
  char line[4096];
  if (s.out != nullptr && fgets(line, sizeof line, s.out) != nullptr) {
    // With exceptions off, a malformed line gives a discarded value; pid stays set, so the caller
    // still has to call stop.
    s.ready = nlohmann::json::parse(line, nullptr, false);
  } else {
    int status = 0;
    waitpid(s.pid, &status, 0);
    s.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    s.pid = -1;
  }
  return s;
}

inline int stop(Served& s, int sig = SIGTERM) {
  // Also keeps kill away from pid -1, which would signal every process the user may signal.
  if (s.pid <= 0) return s.exit_code;
  kill(s.pid, sig);
  int status = 0;
  waitpid(s.pid, &status, 0);
  if (s.out != nullptr) fclose(s.out);
  s.pid = -1;
  // Death by signal is reported as a shell does: SIGTERM, 15, gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vl::test
