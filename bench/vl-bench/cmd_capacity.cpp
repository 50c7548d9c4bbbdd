// `vl-bench capacity SOURCE`: the fake-capacity check as check_capacity runs it (the fixed
// sampling seed, default sample counts); prints the report and the closing "seconds" line.

#include <nlohmann/json.hpp>

#include "diagnostics/capacity.h"
#include "vl-bench/command.h"

namespace {

int run_capacity(const vl::bench::Args& args) {
  if (args.size() != 1) return vl::bench::fail("usage: vl-bench capacity SOURCE");
  vl::bench::Stopwatch watch;
  auto source = vl::bench::open_bench_source(args[0]);
  if (!source) return vl::bench::fail(vl::format_domain_error(source.error()));
  vl::CancelFlag never_set;
  const auto report = vl::diagnostics::check_capacity_heuristic(**source, {}, never_set);
  vl::json::Writer w;
  vl::diagnostics::write_capacity_report(w, report);
  vl::bench::print_line(w.text());
  vl::bench::print_line(nlohmann::ordered_json{{"samples_read", report.samples_read}, {"seconds", watch.seconds()}}.dump());
  return 0;
}

vl::bench::Registration reg{"capacity", "SOURCE", run_capacity};

}  // namespace
