// `vl-bench capacity SOURCE`: the fake-capacity check as check_capacity runs it (the fixed
// sampling seed, default sample counts); prints the report and the closing "seconds" line.

#include <nlohmann/json.hpp>

#include "diagnostics/capacity.h"
#include "terminal/command.h"

namespace {

int run_capacity(const vl::terminal::Args& args) {
  if (args.size() != 1) return vl::terminal::usage_error("capacity SOURCE");
  vl::terminal::Stopwatch watch;
  auto source = vl::terminal::open_source_as_app(args[0]);
  if (!source) return vl::terminal::fail(vl::format_domain_error(source.error()));
  vl::CancelFlag never_set;
  const auto report = vl::diagnostics::check_capacity_heuristic(**source, {}, never_set);
  vl::json::Writer w;
  vl::diagnostics::write_capacity_report(w, report);
  vl::terminal::print_line(w.text());
  vl::terminal::print_line(nlohmann::ordered_json{{"samples_read", report.samples_read}, {"seconds", watch.seconds()}}.dump());
  return 0;
}

vl::terminal::Registration reg{"capacity", "SOURCE", run_capacity};

}  // namespace
