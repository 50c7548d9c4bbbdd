/*
 * Turns job statuses, progress reports and recovery results into JSON by writing members one after
 * another to a json::Writer. write_job_status is the centre: it calls the smaller writers for
 * nested parts, and job_status_json wraps it to return finished text. Nothing here takes a lock,
 * so a live job's status has to be passed as a copy, such as job_status_for_page makes.
 */
#include "app/job_json.h"

#include "domain/json/error_json.h"
#include "domain/json/records_json.h"
#include "domain/json/report_json.h"
#include "engine/copy_out.h"

namespace vl::app {

namespace {

// Writes null for an absent text, so the key is present either way.
void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& text) {
  w.key(key);
  if (text)
    w.string(*text);
  else
    w.null();
}

}  // namespace

void write_result_counts(json::Writer& w, const ResultCounts& counts) {
  w.begin_object();
  w.member("total", counts.total);
  w.member("written", counts.written);
  w.member("bytes_written", counts.bytes_written);
  w.key("outcomes");
  w.begin_object();
  // The array position is cast back to the outcome whose text becomes the key. This relies on the
  // enumeration counting from 0 without gaps, as count_results does when it fills the array.
  for (size_t i = 0; i < counts.outcomes.size(); ++i) {
    w.member(recovery_outcome_text(static_cast<RecoveryOutcome>(i)), counts.outcomes[i]);
  }
  w.end_object();
  w.end_object();
}

void write_result_page(json::Writer& w, const ResultPage& page) {
  w.begin_object();
  w.member("total", page.total);
  w.key("items");
  w.begin_array();
  for (const auto& result : page.items) engine::write_recovery_result(w, result);
  w.end_array();
  w.end_object();
}

// Both branches write the same six members, alphabetically for ByName and otherwise starting with
// the phase. A new member has to be added to each branch at its proper place.
void write_job_progress(json::Writer& w, const JobProgress& progress, MemberOrder order) {
  w.begin_object();
  if (order == MemberOrder::ByName) {
    w.member("bytes_done", progress.bytes_done);
    w.member("bytes_total", progress.bytes_total);
    w.member("engine_id", std::string_view(progress.engine_id));
    w.member("items_found", progress.items_found);
    w.member("phase", job_phase_name(progress.phase));
    w.member("read_errors", progress.read_errors);
  } else {
    w.member("phase", job_phase_name(progress.phase));
    w.member("engine_id", std::string_view(progress.engine_id));
    w.member("bytes_done", progress.bytes_done);
    w.member("bytes_total", progress.bytes_total);
    w.member("items_found", progress.items_found);
    w.member("read_errors", progress.read_errors);
  }
  w.end_object();
}

void write_job_status(json::Writer& w, const JobStatus& s) {
  w.begin_object();
  w.member("job_id", std::string_view(s.job_id));
  w.member("kind", job_kind_name(s.kind));
  w.member("state", job_state_name(s.state));
  w.key("progress");
  if (s.progress)
    write_job_progress(w, *s.progress);
  else
    w.null();
  w.member("candidates_found", s.candidates_found);
  w.key("summaries");
  w.begin_array();
  for (const auto& summary : s.summaries) json::write_scan_summary(w, summary);
  w.end_array();
  // No key is written before this call, so the callee has to write its own.
  json::write_engine_failure(w, s.engine_failures);
  // The per-result list can run to many megabytes: the status tells its counts, and the
  // page reads the results themselves a page at a time (job_results).
  w.key("results");
  w.null();
  // A full snapshot still has its list and is counted here; a status made for the page has only
  // the counts. Both give the same member, and a status with neither, such as a scan's, leaves it
  // out.
  const std::optional<ResultCounts> counts = s.results ? std::optional(count_results(*s.results)) : s.result_counts;
  if (counts) {
    w.key("result_counts");
    write_result_counts(w, *counts);
  }
  optional_text(w, "error", s.error);
  // Left out where the job knows only a text, so a reader can meet an error without a failure.
  if (s.failure) {
    w.key("failure");
    json::write_domain_error(w, *s.failure);
  }
  w.member("started_at", s.started_at);
  w.key("finished_at");
  if (s.finished_at)
    w.sint(*s.finished_at);
  else
    w.null();
  w.member("source_path", std::string_view(s.source_path));
  optional_text(w, "parent_job", s.parent_job);
  w.key("warnings");
  w.begin_array();
  for (const auto& warning : s.warnings) w.string(warning);
  w.end_array();
  // From here on absent parts are left out entirely, whereas error, finished_at and parent_job
  // above become null. Empty advice is left out too, although empty summaries and warnings are
  // written as empty arrays. Readers must therefore accept missing keys for these parts.
  if (s.surface) {
    w.key("surface");
    json::write_surface_report(w, *s.surface);
  }
  if (!s.advice.empty()) {
    w.key("advice");
    w.value(json::write_recommendations(s.advice));
  }
  w.member("paused", s.paused);
  if (s.output_path) w.member("output_path", std::string_view(*s.output_path));
  if (s.imaging) {
    w.key("imaging");
    json::write_imaging_report(w, *s.imaging);
  }
  if (s.content_check) {
    w.key("content_check");
    w.begin_object();
    w.member("selected", s.content_check->selected);
    w.member("checked", s.content_check->checked);
    w.member("pending", s.content_check->pending);
    w.end_object();
  }
  w.end_object();
}

// Each call uses a fresh writer, so the returned text holds exactly one object.
std::string job_status_json(const JobStatus& status) {
  json::Writer w;
  write_job_status(w, status);
  return w.take();
}

}  // namespace vl::app
