// Running the fixture scripts of tests/fixtures and the tools the tests judge with. A fixture
// script makes its files into a folder of the build tree (build/fixtures/<folder>) with real
// tools; each is run once per test process, and what it made is reused after.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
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

// Whether the command (or every one of several, separated by spaces) is installed.
inline bool have_tool(const std::string& names) {
  return ::system(("command -v " + names + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command built from fixed words and quoted paths, its output discarded; true on
// exit status 0.
inline bool run_quiet(const std::string& command) { return ::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The standard output of such a command (standard error is the command's to redirect).
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 65536> buf{};
  size_t n = 0;
  while ((n = ::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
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
// shell its first line names (sh unless it says bash), its output discarded. True when it
// ended with status 0.
inline bool run_fixture_script(const std::string& script, const std::filesystem::path& out) {
  const std::filesystem::path path = source_tree() / "tests" / "fixtures" / script;
  std::string first;
  std::getline(std::ifstream(path), first);
  const char* shell = first.find("bash") != std::string::npos ? "bash " : "sh ";
  return run_quiet(shell + shell_quoted(path.string()) + " " + shell_quoted(out.string()));
}

// The folder build/fixtures/<folder> once tests/fixtures/<script> made it in this process;
// nothing when the script failed (a tool it needs is missing). Later calls answer the first
// call's result without running the script again.
inline std::optional<std::filesystem::path> fixture_folder(const std::string& script, const std::string& folder) {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, std::optional<std::filesystem::path>> made;
  std::lock_guard lock(mu);
  const auto key = std::pair(script, folder);
  if (auto it = made.find(key); it != made.end()) return it->second;
  const std::filesystem::path out = build_tree() / "fixtures" / folder;
  std::optional<std::filesystem::path> result;
  if (run_fixture_script(script, out)) result = out;
  made.emplace(key, result);
  return result;
}

}  // namespace vl::test
