// What every terminal program shares: the command table, printing lines, options, errors and
// the program's main.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "platform/memory.h"
#include "platform/scattered_read.h"
#include "terminal/command.h"

namespace vl::terminal {

std::vector<Command>& commands() {
  static std::vector<Command> all;
  return all;
}

// Lines are printed from one thread: the stream's lock is not taken per call.
void print_line(std::string_view json) {
  flush_candidate_lines();  // lines leave in the order they were printed
  fwrite_unlocked(json.data(), 1, json.size(), stdout);
  putc_unlocked('\n', stdout);
}

uint64_t process_bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value + vl::platform::queued_bytes_read();
  }
  return vl::platform::queued_bytes_read();
}

std::string take_option(Args& args, std::string_view name, std::string fallback) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) {
      std::string value = args[i + 1];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      return value;
    }
  }
  return fallback;
}

int fail(std::string_view message) {
  nlohmann::json j{{"error", std::string(message)}};
  print_line(j.dump());
  return 1;
}

namespace {
ToolInfo g_tool{"vellarn-cli", ""};
}  // namespace

const ToolInfo& tool() { return g_tool; }

int usage_error(std::string_view command_and_arguments) {
  return fail("usage: " + std::string(g_tool.name) + " " + std::string(command_and_arguments));
}

int run_tool(int argc, char** argv, const ToolInfo& info) {
  g_tool = info;
  // The App's own allocation rule (see the shell's main): the jobs these commands run hold
  // what they hold in the App too, and large passing buffers go back to the system at once.
  vl::platform::return_large_blocks_promptly();
  // Lines go out in large blocks: a flush per line costs a write system call per candidate,
  // more than the scan of a volume with many small files. Everything is out when this returns.
  static char out_buffer[1 << 16];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  auto& cmds = commands();
  std::sort(cmds.begin(), cmds.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  const std::string name = argc >= 2 ? argv[1] : "";
  if (name.empty() || name == "--help" || name == "-h" || name == "help") {
    std::cerr << "usage: " << info.name << " COMMAND [ARGS]\n" << info.summary << "\ncommands:\n";
    for (const auto& c : cmds) std::cerr << "  " << c.name << (c.usage.empty() ? "" : " ") << c.usage << "\n";
    return name.empty() ? 2 : 0;
  }
  for (const auto& c : cmds) {
    if (c.name == name) {
      Args args(argv + 2, argv + argc);
      const int code = c.run(args);
      flush_candidate_lines();
      return code;
    }
  }
  std::cerr << info.name << ": unknown command " << name << " (" << info.name << " --help lists them)\n";
  return 2;
}

}  // namespace vl::terminal
