// `vl-bench scan SOURCE [--engines a,b] [--mode recommended|metadata_first|deep_signature] [--live]`:
// runs the engines (default: every native engine) through the hybrid runner, as a scan job
// does. Each merged candidate is one JSON line, printed once it is final (as it is found
// when one engine's candidates stand alone); the last line holds the engines' summaries,
// their failures, the candidate count and "seconds". Deleted files only, unless --live.
#include "engine/registry.h"
#include "vl-bench/command.h"
#include "vl-bench/engine_run.h"

namespace {

constexpr const char* kUsage =
    "SOURCE [--engines a,b] [--staging DIR] [--mode recommended|metadata_first|deep_signature] [--live]";

int run_scan(const vl::bench::Args& input) {
  vl::bench::Stopwatch watch;
  vl::bench::Args args = input;
  const auto registry = vl::bench::bench_engine_registry(args);
  vl::bench::EngineRunArgs run;
  if (auto bad = vl::bench::take_engine_run_args(args, registry, run); !bad.empty()) return vl::bench::fail(bad);
  if (args.size() != 1) return vl::bench::fail(std::string("usage: scan ") + kUsage);

  if (auto bad = vl::bench::prepare_adapter_options(run, args[0]); !bad.empty()) return vl::bench::fail(bad);
  auto opened = vl::bench::open_bench_source(args[0]);
  if (!opened) return vl::bench::fail(vl::format_domain_error(opened.error()));
  uint64_t printed = 0;
  const auto result = vl::bench::print_bench_engines(run, **opened, printed);
  vl::bench::print_run_line(result, printed, {}, watch.seconds());
  return 0;
}

vl::bench::Registration reg{"scan", kUsage, run_scan};

}  // namespace
