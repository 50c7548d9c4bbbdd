/*
 * Writes the core's job reports as JSON text and hands each one to the emitter under its event
 * name. Plain progress and content-check reports share one payload builder and one event, so the
 * page can tell them apart only by the contentCheck member. Finished and paused jobs send the job
 * status instead, each under its own event.
 */
#include "ipc/events.h"

#include "app/job_json.h"
#include "domain/json/writer.h"

namespace vl::ipc {

std::string job_progress_payload(const std::string& job_id, const JobProgress& progress,
                                 uint64_t candidates_found,
                                 const std::optional<app::ContentCheckCounts>& content_check) {
  // The payload's members, and those of progress, go out in byte order of their names.
  json::Writer w;
  w.begin_object();
  w.member("candidatesFound", candidates_found);
  // Without a content check the key is left out, not sent as null. It is written here because
  // "contentCheck" sorts between "candidatesFound" and "jobId".
  if (content_check) {
    w.key("contentCheck");
    w.begin_object();
    w.member("checked", content_check->checked);
    w.member("pending", content_check->pending);
    w.member("selected", content_check->selected);
    w.end_object();
  }
  w.member("jobId", std::string_view(job_id));
  w.key("progress");
  app::write_job_progress(w, progress, app::MemberOrder::ByName);
  w.end_object();
  return w.take();
}

void WindowEventSink::progress(const std::string& job_id, const JobProgress& progress,
                               uint64_t candidates_found) {
  emit_(kProgressEvent, job_progress_payload(job_id, progress, candidates_found));
}

void WindowEventSink::content_check(const std::string& job_id, const JobProgress& progress,
                                    const app::ContentCheckCounts& counts) {
  // The selected count doubles as candidatesFound: with 40 selected, both members read 40.
  emit_(kProgressEvent, job_progress_payload(job_id, progress, counts.selected, counts));
}

void WindowEventSink::done(const app::JobStatus& status) { emit_(kDoneEvent, app::job_status_json(status)); }

void WindowEventSink::paused(const app::JobStatus& status) { emit_(kPausedEvent, app::job_status_json(status)); }

void WindowEventSink::check_progress(const std::string& source, uint64_t done, uint64_t total) {
  json::Writer w;
  w.begin_object();
  w.member("bytesDone", done);
  w.member("bytesTotal", total);
  w.member("path", std::string_view(source));
  w.end_object();
  emit_(kCheckProgressEvent, w.take());
}

}  // namespace vl::ipc
