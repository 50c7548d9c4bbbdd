// Running the fixture scripts of tests/fixtures and the tools the tests judge with. A fixture
// script makes its files into a folder of the build tree (build/fixtures/<folder>) with real
// tools; each is run once per test process, and what it made is reused after.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <expected>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vl::test {

// s in single quotes for the shell, its own single quotes escaped.
inline std::string shell_quoted(std::string_view s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// How a command that did not succeed ended: its exit status (128 + the signal that ended it,
// -1 when it could not be started) and what it wrote.
struct ToolFailure {
  std::string command;
  int status = -1;
  std::string out;           // standard output, all it printed
  std::string err;           // standard error
  std::string missing_tool;  // a tool the command needs that is not installed (not run then)

  std::string message() const {
    if (!missing_tool.empty()) return missing_tool + " is not installed";
    std::string m =
        command + (status < 0 ? std::string(" could not be run") : " exited with status " + std::to_string(status));
    return err.empty() ? m : m + ": " + err;
  }
};

template <typename T>
using ToolResult = std::expected<T, ToolFailure>;

// Runs a shell command line built from fixed words and quoted paths, its standard input
// empty: its standard output when it exits with status 0, otherwise how it failed, with its
// standard error.
inline ToolResult<std::string> run_capture(const std::string& command) {
  ToolFailure failure{command, -1, {}, {}, {}};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(std::move(failure));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(std::move(failure));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> into{&failure.out, &failure.err};
  std::array<char, 65536> buf{};
  int open_pipes = spawned == 0 ? 2 : 0;
  while (open_pipes > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        into[i]->append(buf.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  if (spawned != 0) return std::unexpected(std::move(failure));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(std::move(failure));
  }
  failure.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  if (failure.status == 0) return std::move(failure.out);
  return std::unexpected(std::move(failure));
}

// Such a command run for its exit status alone: true on status 0.
inline bool run_quiet(const std::string& command) { return run_capture(command).has_value(); }

// Whether the command (or every one of several, separated by spaces) is installed. Each is
// asked alone: the shell's `command -v a b` answers for the first name only.
inline bool have_tool(std::string_view names) {
  bool all = true;
  while (all && !names.empty()) {
    const size_t space = names.find(' ');
    const std::string_view name = names.substr(0, space);
    if (!name.empty()) all = run_quiet("command -v " + shell_quoted(name));
    names = space == std::string_view::npos ? std::string_view() : names.substr(space + 1);
  }
  return all;
}

// The standard output of such a command, whatever its exit status (standard error dropped).
inline std::string command_output(const std::string& command) {
  auto run = run_capture(command);
  return run ? std::move(*run) : std::move(run.error().out);
}

// The source and build trees (the environment of ctest, else the paths compiled in).
inline std::filesystem::path source_tree() {
  const char* dir = ::getenv("VL_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : std::filesystem::path(VL_SOURCE_DIR);
}
inline std::filesystem::path build_tree() {
  const char* dir = ::getenv("VL_BINARY_DIR");
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : std::filesystem::path(VL_BINARY_DIR);
}

// Runs tests/fixtures/<script> with build/fixtures/<folder> as its one argument, through the
// shell its first line names (sh unless it says bash).
inline ToolResult<std::string> run_fixture_script(const std::string& script, const std::filesystem::path& out) {
  const std::filesystem::path path = source_tree() / "tests" / "fixtures" / script;
  std::string first;
  std::getline(std::ifstream(path), first);
  const char* shell = first.find("bash") != std::string::npos ? "bash " : "sh ";
  return run_capture(shell + shell_quoted(path.string()) + " " + shell_quoted(out.string()));
}

// The folder build/fixtures/<folder> once tests/fixtures/<script> made it in this process,
// or how the script failed (a tool it needs is missing: its standard error says which). The
// script itself keeps a finished set, marked by its .done, until the script changes; later
// calls in this process answer the first call's result without running it again.
inline ToolResult<std::filesystem::path> fixture_folder(const std::string& script, const std::string& folder) {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, ToolResult<std::filesystem::path>> made;
  std::lock_guard lock(mu);
  const auto key = std::pair(script, folder);
  if (auto it = made.find(key); it != made.end()) return it->second;
  const std::filesystem::path out = build_tree() / "fixtures" / folder;
  auto run = run_fixture_script(script, out);
  ToolResult<std::filesystem::path> result =
      run ? ToolResult<std::filesystem::path>(out) : std::unexpected(std::move(run.error()));
  made.emplace(key, result);
  return result;
}

// fixture_folder once every tool the set's script (or the test's oracle) needs is installed;
// otherwise the failure names the first that is missing, and the script is not run.
inline ToolResult<std::filesystem::path> fixture_folder(const std::string& script, const std::string& folder,
                                                        std::initializer_list<const char*> tools) {
  for (const char* tool : tools) {
    if (!have_tool(tool)) return std::unexpected(ToolFailure{script, -1, {}, {}, tool});
  }
  return fixture_folder(script, folder);
}

}  // namespace vl::test
