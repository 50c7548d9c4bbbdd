// `vellarn-cli inspect FILE`: the inspection report of the repair screen, as the inspect_file
// command computes it.
#include <fmt/format.h>

#include "repair/entry.h"
#include "repair/json_forms.h"
#include "terminal/command.h"

namespace {

int run_inspect(const vl::terminal::Args& args) {
  if (args.size() != 1) return vl::terminal::usage_error("inspect FILE");
  vl::terminal::Stopwatch watch;
  auto report = vl::repair::inspect_file_core(args[0], vl::CancelFlag());
  if (!report) return vl::terminal::fail(vl::format_domain_error(report.error()));
  vl::terminal::print_line(vl::repair::inspect_report_json(*report));
  vl::terminal::print_line(fmt::format("{{\"seconds\":{:.3f}}}", watch.seconds()));
  return 0;
}

vl::terminal::Registration reg{"inspect", "FILE", run_inspect};

}  // namespace
