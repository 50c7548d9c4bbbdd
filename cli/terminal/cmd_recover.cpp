// `vellarn-cli recover SOURCE --to DIR [--live] [--ids ID,...] [--layout original|byType|byDate]
// [--engines a,b] [--mode ...]`: refuses a destination the safety policy rejects for the
// source before reading anything, then runs the application's scan job with the engines
// (default: every native engine) and its recover job over the chosen candidates (all by
// default), as the page does, waiting for each to end. One RecoveryResult JSON per line; the
// last line holds the scan's summaries, the outcome counts, the bytes written, the recover
// job's state and "seconds".
#include <map>
#include <sstream>

#include "app/destination.h"
#include "app/recover_job.h"
#include "app/scan_job.h"
#include "domain/json/writer.h"
#include "domain/recovery_report.h"
#include "engine/adapters/build_registry.h"
#include "engine/copy_out.h"
#include "safety/destination.h"
#include "terminal/command.h"
#include "terminal/engine_run.h"

namespace {

constexpr const char* kUsage =
    "SOURCE --to DIR [--live] [--ids ID,...] [--layout original|byType|byDate] [--engines a,b] [--staging DIR] "
    "[--mode recommended|metadata_first|deep_signature]";

int refused(const vl::DomainError& error) {
  return vl::terminal::fail(std::string(vl::error_kind_code(error.kind)) + ": " + error.message);
}

int run_recover(const vl::terminal::Args& input) {
  vl::terminal::Stopwatch watch;
  vl::terminal::Args args = input;
  const auto registry = vl::engine::adapters::build_engine_registry();
  const std::string to = vl::terminal::take_option(args, "--to");
  const std::string ids_text = vl::terminal::take_option(args, "--ids");
  const std::string layout_text = vl::terminal::take_option(args, "--layout", "original");
  vl::terminal::EngineRunArgs run;
  if (auto bad = vl::terminal::take_engine_run_args(args, registry, run); !bad.empty()) return vl::terminal::fail(bad);
  if (args.size() != 1 || to.empty()) return vl::terminal::usage_error(std::string("recover ") + kUsage);
  const auto layout = vl::engine::output_layout_from_name(layout_text);
  if (!layout) return vl::terminal::fail("unknown layout: " + layout_text);
  if (auto bad = vl::terminal::prepare_scan_request(run, args[0]); !bad.empty()) return vl::terminal::fail(bad);

  auto waiter = std::make_shared<vl::terminal::JobEndWaiter>();
  auto app = vl::terminal::run_app(run, registry, waiter);
  // The recover job judges the destination again when it starts; judged here too, a refusal
  // comes before the scan has read the source.
  const auto verdict = vl::app::check_destination_core(*app, run.request.path, to, false);
  if (auto allowed = vl::safety::require_allowed(app->host, to, verdict); !allowed) return refused(allowed.error());

  const auto scan_id = vl::app::start_scan_job(app, run.request);
  if (!scan_id) return vl::terminal::fail(vl::format_domain_error(scan_id.error()));
  const vl::app::JobStatus scan = waiter->wait(*scan_id);
  if (scan.state == vl::app::JobState::Failed) return vl::terminal::fail(scan.error.value_or("scan failed"));

  vl::app::RecoverRequest request;
  request.jobId = *scan_id;
  request.destDir = to;
  request.layout = *layout;
  std::stringstream list(ids_text);
  for (std::string id; std::getline(list, id, ',');) {
    if (!id.empty()) request.candidateIds.push_back(id);
  }
  request.allMatching = request.candidateIds.empty();
  const auto recover_id = vl::app::start_recover_job(app, request);
  if (!recover_id) return refused(recover_id.error());
  const vl::app::JobStatus recovered = waiter->wait(*recover_id);

  std::map<std::string, uint64_t> outcomes;
  uint64_t bytes = 0;
  // The job's own list, read in place (a conditional with a temporary would copy it whole).
  static const vl::app::RecoveryResults kNoResults;
  for (const auto& r : recovered.results ? *recovered.results : kNoResults) {
    ++outcomes[std::string(vl::recovery_outcome_text(r.outcome))];
    bytes += r.bytes_written;
    vl::json::Writer w;
    vl::engine::write_recovery_result(w, r);
    vl::terminal::print_line(w.text());
  }

  vl::json::Writer extra;
  extra.begin_object();
  extra.key("outcomes");
  extra.begin_object();
  for (const auto& [name, count] : outcomes) extra.member(name, count);
  extra.end_object();
  extra.member("bytes_written", bytes);
  extra.member("recover_state", vl::app::job_state_name(recovered.state));
  if (recovered.error) extra.member("recover_error", *recovered.error);
  extra.end_object();
  std::string members = extra.take();
  vl::terminal::print_run_line(scan, scan.candidates_found, members.substr(1, members.size() - 2), watch.seconds());
  vl::terminal::release_run_app(std::move(app));
  return 0;
}

vl::terminal::Registration reg{"recover", kUsage, run_recover};

}  // namespace
