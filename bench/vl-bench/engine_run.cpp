/*
 * Turns command-line options into a list of engines, runs that list over an open source and writes
 * the closing line. A registry is chosen first, the options are then resolved against it into an
 * EngineRunArgs, and the adapter options are filled in last, because they depend on which engines
 * were picked. The run functions only read that EngineRunArgs. One returns the merged candidates,
 * the other prints them as they become final. The option helpers report failure as a text, where
 * empty means success.
 */
#include "vl-bench/engine_run.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <sstream>

#include "domain/json/error_json.h"
#include "domain/json/records_json.h"
#include "domain/json/writer.h"
#include "engine/adapters/build_registry.h"
#include "repair/validate/independent.h"

namespace vl::bench {

namespace {

// The ids of "--engines a,b".
std::vector<std::string> engine_ids(const std::string& option_value) {
  std::vector<std::string> ids;
  std::stringstream list(option_value);
  // "a,,b" yields an empty id in the middle, which matches an engine only if one has an empty id;
  // a trailing comma adds nothing.
  for (std::string id; std::getline(list, id, ',');) ids.push_back(id);
  return ids;
}

// The engine of that id in the groups, or null.
engine::EnginePtr find_engine(std::initializer_list<const std::vector<engine::EnginePtr>*> groups,
                              const std::string& id) {
  // Groups are searched in the order given, so an id present in two of them resolves to the
  // earlier group.
  for (const auto* group : groups) {
    for (const auto& e : *group) {
      if (e->id() == id) return e;
    }
  }
  return nullptr;
}

}  // namespace

engine::EngineRegistry bench_engine_registry(const Args& args) {
  auto validator = repair::run_independent_validator();
  engine::EngineRegistry native = engine::build_native_registry(validator);
  // Only looks at the option: args is const here, and take_engine_run_args needs to find it still
  // in place.
  const auto option = std::find(args.begin(), args.end(), "--engines");
  if (option == args.end() || option + 1 == args.end()) return native;
  for (const std::string& id : engine_ids(*(option + 1))) {
    // A single id outside the native list is enough to build the full registry. A misspelt id gets
    // there too, and is rejected later as an unknown engine.
    if (!find_engine({&native.native_engines}, id)) return engine::adapters::build_engine_registry(validator);
  }
  return native;
}

// The engines are taken from the registry passed in, so it must be the one chosen for these same
// args. On an error, out may already be partly filled and should not be run.
std::string take_engine_run_args(Args& args, const engine::EngineRegistry& registry, EngineRunArgs& out) {
  const std::string engines = take_option(args, "--engines");
  const std::string mode_text = take_option(args, "--mode", "recommended");
  out.options.staging_dir = take_option(args, "--staging");
  if (auto it = std::find(args.begin(), args.end(), "--live"); it != args.end()) {
    out.options.include_live = true;
    args.erase(it);
  }
  const auto mode = parse_scan_mode(mode_text);
  if (!mode) return "unknown mode: " + mode_text;
  out.options.mode = *mode;
  if (engines.empty()) {
    out.engines = registry.native_engines;
    return {};
  }
  for (const std::string& id : engine_ids(engines)) {
    engine::EnginePtr found = find_engine({&registry.native_engines, &registry.adapter_engines}, id);
    if (!found) return "unknown engine: " + id;
    // Engines keep the order of the option, and an id given twice is added twice.
    out.engines.push_back(std::move(found));
  }
  return {};
}

std::string prepare_adapter_options(EngineRunArgs& run, const std::string& source_path) {
  std::error_code ec;
  // Made absolute so that the path does not depend on the working directory of whatever uses it.
  run.options.source_os_path = std::filesystem::absolute(source_path, ec).string();
  if (ec) return ec.message();
  const bool adapters = std::any_of(run.engines.begin(), run.engines.end(),
                                    [](const engine::EnginePtr& e) { return e->track() == EngineTrack::A; });
  // Native-only runs stop here and leave no folder behind.
  if (!adapters || !run.options.staging_dir.empty()) return {};
  std::string folder = (std::filesystem::temp_directory_path(ec) / "vl-bench-staging-XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside the string's own buffer, so folder holds the real name
  // afterwards. The ec test comes first, so no folder is created from a failed temporary path.
  if (ec || !::mkdtemp(folder.data())) return "cannot create a staging folder";
  run.options.staging_dir = folder;
  return {};
}

engine::HybridScanResult run_bench_engines(const EngineRunArgs& run, const BlockSource& source) {
  NullProgressSink progress;
  return engine::run_engine_list(run.engines, source, run.options, progress, CancelFlag(), {});
}

engine::HybridScanResult print_bench_engines(const EngineRunArgs& run, const BlockSource& source, uint64_t& printed) {
  NullProgressSink progress;
  // Reset here, so the caller's earlier value does not matter; the callback then counts each line
  // it prints.
  printed = 0;
  return engine::run_engine_list_finished(run.engines, source, run.options, progress, CancelFlag(),
                                          [&](RecoveryCandidate&& entry) {
                                            print_candidate(entry);
                                            ++printed;
                                          });
}

void print_run_line(const engine::HybridScanResult& result, uint64_t candidates, const std::string& extra,
                    double seconds) {
  json::Writer w;
  w.begin_object();
  w.key("summaries");
  w.begin_array();
  for (const auto& s : result.summaries) json::write_scan_summary(w, s);
  w.end_array();
  json::write_engine_failure(w, result.failures);
  w.member("candidates", candidates);
  w.member("bytes_read", process_bytes_read());
  w.key("seconds");
  w.number(seconds);
  w.end_object();
  std::string text = w.take();
  // "seconds" is written last, so searching from the end finds the outer member even if a summary
  // has one of its own. With extra "bytes_written":10 the line ends in
  // ,"bytes_written":10,"seconds":s}. Moving "seconds" or writing members after it would break
  // this.
  if (!extra.empty()) text.insert(text.rfind(",\"seconds\""), "," + extra);
  print_line(text);
}

}  // namespace vl::bench
