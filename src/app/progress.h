// What job workers hand to engines and runs: progress reporters that store every report in
// the job's status at once and send at most one progress event per 100 ms per job, and the
// sink that merges each streamed candidate into the job's set.
#pragma once

#include <chrono>
#include <functional>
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
  // Called at every report of a scan before the candidates are counted (a batching sink
  // hands over what it holds). Set before the engines run.
  void set_before_count(std::function<void()> before_count) { before_count_ = std::move(before_count); }

 private:
  App& app_;
  Job& job_;
  Mode mode_;
  std::function<void()> before_count_;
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

// The same merge a batch at a time: the candidates are held until kBatch have come, then
// merged under one hold of the job's lock, in the order they came, as one by one. flush()
// merges what is held: the scan calls it at every progress report (before it counts, and
// before it waits while paused) and once its engines have ended, so listings lag the
// engines by at most what came since the last report. The candidate a producer hands in is
// only read (copied into storage an earlier batch left), so that the producer may fill the
// same object again. A candidate the live-copy filter may drop (one no file system sent) is
// merged as it comes, after what is held, so that it meets the live set as it is then.
// Copies share one state; calls may come from any thread.
class ScanMergeSink {
 public:
  static constexpr size_t kBatch = 256;
  ScanMergeSink(JobPtr job, const LiveExtentSet* live);
  CandidateSink sink() const;
  void flush() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vl::app
