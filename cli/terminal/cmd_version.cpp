// `vellarn-cli version` (and `vl-bench version`): the program and its platform, in the JSON-lines form.
#include <nlohmann/json.hpp>

#include "terminal/command.h"

namespace {
int run_version(const vl::terminal::Args&) {
  vl::terminal::Stopwatch watch;
  vl::terminal::print_line(nlohmann::json{{"tool", std::string(vl::terminal::tool().name)}, {"platform", "linux-x86_64"}}.dump());
  vl::terminal::print_line(nlohmann::json{{"seconds", watch.seconds()}}.dump());
  return 0;
}
vl::terminal::Registration reg{"version", "", run_version};
}  // namespace
