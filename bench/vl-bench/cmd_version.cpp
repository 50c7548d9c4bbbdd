// `vl-bench version`: the build's version, in the tool's JSON-lines form.
#include <nlohmann/json.hpp>

#include "vl-bench/command.h"

namespace {
int run_version(const vl::bench::Args&) {
  vl::bench::Stopwatch watch;
  vl::bench::print_line(nlohmann::json{{"tool", "vl-bench"}, {"platform", "linux-x86_64"}}.dump());
  vl::bench::print_line(nlohmann::json{{"seconds", watch.seconds()}}.dump());
  return 0;
}
vl::bench::Registration reg{"version", "", run_version};
}  // namespace
