// How the core reports jobs to the user interface. The shells implement it (desktop: script
// evaluation on the GTK loop; browser: server-sent events); tests record the calls.
#pragma once

#include <cstdint>
#include <string>

#include "app/job.h"
#include "domain/scan.h"

namespace vl::app {

// Calls must return promptly: progress is sent while the job's reporter lock is held and the
// job thread waits for it. None of them may fail towards the caller.
class JobEventSink {
 public:
  virtual ~JobEventSink() = default;
  // "job://progress": a running job's report with its candidate count.
  virtual void progress(const std::string& job_id, const JobProgress& progress, uint64_t candidates_found) = 0;
  // "job://progress" of a scan's content check, which goes on after the scan's end: its report
  // with the check's counts, sent at each step and once more when the check stops early or is
  // withdrawn, so that a page learns that nothing waits any more. Sinks without a page see a
  // plain progress report with the selected count as the candidates found.
  virtual void content_check(const std::string& job_id, const JobProgress& progress, const ContentCheckCounts& counts) {
    this->progress(job_id, progress, counts.selected);
  }
  // "job://done": the job's final status; exactly once per job.
  virtual void done(const JobStatus& status) = 0;
  // "job://paused": the status after the pause flag changed (also when resuming).
  virtual void paused(const JobStatus& status) = 0;
  // "probe://progress": how far the safety check of source (its text as the page gave it) has
  // read, in bytes of what it means to read. Sinks without a page drop it.
  virtual void check_progress(const std::string& source, uint64_t done, uint64_t total) {
    (void)source;
    (void)done;
    (void)total;
  }
};

// Drops every event (tools without a page).
class NullEventSink final : public JobEventSink {
 public:
  void progress(const std::string&, const JobProgress&, uint64_t) override {}
  void done(const JobStatus&) override {}
  void paused(const JobStatus&) override {}
};

}  // namespace vl::app
