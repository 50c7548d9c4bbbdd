// What `scan` and `recover` share: choosing engines by id and running them over a source.
#pragma once

#include <string>
#include <vector>

#include "engine/registry.h"
#include "engine/runner.h"
#include "vl-bench/command.h"

namespace vl::bench {

struct EngineRunArgs {
  std::vector<engine::EnginePtr> engines;
  ScanOptions options;
};

// The engines a run chooses from: the native ones alone when --engines (left in args) names
// none other or is absent, else every engine, adapters found by tool discovery included.
// Discovery starts each tool it finds to ask its version, which a native run has no use for.
engine::EngineRegistry bench_engine_registry(const Args& args);

// Takes --engines a,b (default: every native engine), --mode, --staging and --live from args.
// Returns an error text on a bad option.
std::string take_engine_run_args(Args& args, const engine::EngineRegistry& registry, EngineRunArgs& out);

// Gives the adapters what they need: the source's path as the OS path, and --staging DIR
// (taken from args earlier) or a fresh folder under the temporary directory when an
// adapter was chosen and no staging folder was given. Staged files are left in place.
std::string prepare_adapter_options(EngineRunArgs& run, const std::string& source_path);

// Runs the engines; each merged candidate is kept, nothing printed.
engine::HybridScanResult run_bench_engines(const EngineRunArgs& run, const BlockSource& source);

// Runs the engines and prints each merged candidate as one line once it is final; returns
// the run with no candidates kept, and their count in printed.
engine::HybridScanResult print_bench_engines(const EngineRunArgs& run, const BlockSource& source, uint64_t& printed);

// {"summaries": [...], "engine_failures": [...], "candidates": N, ..., "seconds": s}: extra
// members (already written as `"key":value` pairs) go before "seconds".
void print_run_line(const engine::HybridScanResult& result, uint64_t candidates, const std::string& extra,
                    double seconds);

}  // namespace vl::bench
