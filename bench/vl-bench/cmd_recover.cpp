// `vl-bench recover SOURCE --to DIR [--live] [--ids ID,...] [--layout original|byType|byDate]
// [--engines a,b] [--mode ...]`: refuses a destination the safety policy rejects for the
// source, scans with the engines (default: every native engine), then copies the chosen
// candidates (all by default) out. One RecoveryResult JSON per line; the last line holds
// the run's summaries, the outcome counts, the bytes written and "seconds".
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "domain/json/writer.h"
#include "domain/recovery_report.h"
#include "engine/adapters/build_registry.h"
#include "engine/copy_out.h"
#include "repair/validate/independent.h"
#include "safety/destination.h"
#include "vl-bench/command.h"
#include "vl-bench/engine_run.h"

namespace {

constexpr const char* kUsage =
    "SOURCE --to DIR [--live] [--ids ID,...] [--layout original|byType|byDate] [--engines a,b] [--staging DIR] "
    "[--mode recommended|metadata_first|deep_signature]";

// Options are parsed and the destination checked before the source is opened, so a refused run
// reads nothing through the engines and writes no recovered file. The scan then finishes
// completely before the first candidate is copied out.
int run_recover(const vl::bench::Args& input) {
  vl::bench::Stopwatch watch;
  vl::bench::Args args = input;
  // Built before the options are parsed, because engine ids are resolved against it; shared
  // because the recover context below holds it as well.
  auto registry = std::make_shared<vl::engine::EngineRegistry>(
      vl::engine::adapters::build_engine_registry(vl::repair::run_independent_validator()));
  const std::string to = vl::bench::take_option(args, "--to");
  const std::string ids_text = vl::bench::take_option(args, "--ids");
  const std::string layout_text = vl::bench::take_option(args, "--layout", "original");
  vl::bench::EngineRunArgs run;
  if (auto bad = vl::bench::take_engine_run_args(args, *registry, run); !bad.empty()) return vl::bench::fail(bad);
  // Each take_option call removes what it finds from args, so only the source may be left by now.
  if (args.size() != 1 || to.empty()) return vl::bench::fail(std::string("usage: recover ") + kUsage);
  const auto layout = vl::engine::output_layout_from_name(layout_text);
  if (!layout) return vl::bench::fail("unknown layout: " + layout_text);

  const std::string& source_path = args[0];
  const auto verdict = vl::safety::check_destination_against_source(source_path, to, false);
  if (auto allowed = vl::safety::require_allowed(verdict); !allowed) {
    return vl::bench::fail(std::string(vl::error_kind_code(allowed.error().kind)) + ": " + allowed.error().message);
  }

  // Comes after the destination check because it may create a staging folder, which a refused run
  // should not leave behind.
  if (auto bad = vl::bench::prepare_adapter_options(run, source_path); !bad.empty()) return vl::bench::fail(bad);
  auto opened = vl::bench::open_bench_source(source_path);
  if (!opened) return vl::bench::fail(vl::format_domain_error(opened.error()));
  const vl::BlockSource& source = **opened;
  const auto result = vl::bench::run_bench_engines(run, source);

  std::set<std::string> wanted;
  std::stringstream list(ids_text);
  for (std::string id; std::getline(list, id, ',');) {
    // Empty pieces are skipped, so "a,,b" selects a and b. An empty set means no filter, which is
    // how a missing --ids copies every candidate.
    if (!id.empty()) wanted.insert(id);
  }

  vl::engine::RecoverContext context;
  context.registry = registry;
  context.validator = registry->validator;
  context.media_probe = registry->media_probe;
  context.layout = *layout;
  // Nothing in this command sets the flag; copy_out_candidate needs one to be passed.
  const vl::CancelFlag cancel;
  std::map<std::string, uint64_t> outcomes;
  uint64_t bytes = 0;
  for (const auto& candidate : result.merged.candidates) {
    if (!wanted.empty() && !wanted.contains(candidate.candidate_id)) continue;
    // The outcome is tallied and printed whatever it is, so one candidate that was not recovered
    // does not stop the rest.
    const auto r = vl::engine::copy_out_candidate(context, source, candidate, to, cancel);
    ++outcomes[std::string(vl::recovery_outcome_text(r.outcome))];
    bytes += r.bytes_written;
    vl::json::Writer w;
    vl::engine::write_recovery_result(w, r);
    vl::bench::print_line(w.text());
  }

  // The extra members are written as a complete object first, so the writer takes care of commas
  // and escaping.
  vl::json::Writer extra;
  extra.begin_object();
  extra.key("outcomes");
  extra.begin_object();
  for (const auto& [name, count] : outcomes) extra.member(name, count);
  extra.end_object();
  extra.member("bytes_written", bytes);
  extra.end_object();
  std::string members = extra.take();
  // Cutting the first and last character removes the outer braces:
  // {"outcomes":{"x":2},"bytes_written":10} becomes "outcomes":{"x":2},"bytes_written":10, the
  // bare members print_run_line can splice in. The candidate count passed is that of the whole
  // scan, not of the ids chosen.
  vl::bench::print_run_line(result, result.merged.candidates.size(), members.substr(1, members.size() - 2),
                            watch.seconds());
  return 0;
}

vl::bench::Registration reg{"recover", kUsage, run_recover};

}  // namespace
