// `vl-bench inspect FILE`: the inspection report of the repair screen, as the inspect_file
// command computes it.
#include <fmt/format.h>

#include "repair/entry.h"
#include "repair/json_forms.h"
#include "vl-bench/command.h"

namespace {

int run_inspect(const vl::bench::Args& args) {
  if (args.size() != 1) return vl::bench::fail("usage: vl-bench inspect FILE");
  vl::bench::Stopwatch watch;
  auto report = vl::repair::inspect_file_core(args[0]);
  if (!report) return vl::bench::fail(vl::format_domain_error(report.error()));
  vl::bench::print_line(vl::repair::inspect_report_json(*report));
  vl::bench::print_line(fmt::format("{{\"seconds\":{:.3f}}}", watch.seconds()));
  return 0;
}

vl::bench::Registration reg{"inspect", "FILE", run_inspect};

}  // namespace
