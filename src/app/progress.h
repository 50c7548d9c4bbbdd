// What job workers hand to engines and runs: progress reporters that store every report in
// the job's status at once and send at most one progress event per 100 ms per job, and the
// sink that merges each streamed candidate into the job's set.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "app/app.h"
#include "app/job.h"
#include "domain/scan.h"
#include "engine/runner.h"

namespace vl::app {

inline constexpr std::chrono::milliseconds kProgressEventInterval{100};

// One per worker run: the throttle starts at the moment the reporter is made, so the first
// event of a job comes no earlier than 100 ms after its worker started. The App and the Job
// must outlive the reporter (the worker holds both).
class ProgressReporter final : public ProgressSink {
 public:
  enum class Mode : uint8_t {
    Scan,   // waits while paused, stores progress and the candidate count
    Plain,  // stores progress only and sends 0 candidates; never waits
  };
  ProgressReporter(App& app, Job& job, Mode mode);
  void report(const JobProgress& progress) override;

 private:
  App& app_;
  Job& job_;
  Mode mode_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_event_;
};

// The reporter of scan and recover jobs.
std::unique_ptr<ProgressReporter> scan_progress_callback(App& app, Job& job);
// The reporter of surface-scan and imaging jobs.
std::unique_ptr<ProgressReporter> job_progress_callback(App& app, Job& job);

// Merges each candidate the engines send into the job's set, so listings see it at once;
// the job's set is the run's only merged set.
// Given the live set (filled by the file-system drivers of the same run), a carved or outside
// tool's copy of an existing file is dropped, so that only what is lost is listed.
CandidateSink scan_candidate_sink(JobPtr job, const LiveExtentSet* live = nullptr);

}  // namespace vl::app
