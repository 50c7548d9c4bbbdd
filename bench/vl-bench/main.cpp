#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "platform/scattered_read.h"
#include "vl-bench/command.h"

namespace vl::bench {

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

}  // namespace vl::bench

int main(int argc, char** argv) {
  using namespace vl::bench;
  // Lines go out in large blocks: a flush per line costs a write system call per candidate,
  // more than the scan of a volume with many small files. Everything is out when main returns.
  static char out_buffer[1 << 16];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  auto& cmds = commands();
  std::sort(cmds.begin(), cmds.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  if (argc < 2) {
    std::cerr << "usage: vl-bench COMMAND [ARGS]\ncommands:\n";
    for (const auto& c : cmds) std::cerr << "  " << c.name << " " << c.usage << "\n";
    return 2;
  }
  std::string name = argv[1];
  for (const auto& c : cmds) {
    if (c.name == name) {
      Args args(argv + 2, argv + argc);
      const int code = c.run(args);
      flush_candidate_lines();
      return code;
    }
  }
  std::cerr << "vl-bench: unknown command " << name << "\n";
  return 2;
}
