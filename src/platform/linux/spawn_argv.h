// The argument vector posix_spawn takes: the program, its arguments, a null end. The pointers
// refer into the strings given, which must outlive the spawn.
#pragma once

#include <string>
#include <vector>

namespace vl::platform {

inline std::vector<char*> spawn_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace vl::platform
