// What a scan job hands to every engine, driver and carving run, and how they report back.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "domain/file_kind.h"
#include "domain/records.h"

namespace vl::platform {
class Executor;
}

namespace vl {

class LiveExtentSet;

enum class ScanMode : uint8_t { Recommended, MetadataFirst, DeepSignature };

inline constexpr uint64_t kDefaultMaxCandidates = 1'000'000;
inline constexpr uint64_t kDefaultCandidateSizeCap = 268'435'456;
inline constexpr uint32_t kDefaultMaxConsecutiveReadErrors = 32;

// The one rule for read failures in a row, shared by every driver and the carver: a failure
// lengthens the run (saturating), a good read ends it (the caller sets it to 0), and a run
// longer than the maximum means an unstable device. With the default maximum of 32, the 33rd
// failure in a row is the one that answers true.
template <typename Count>
constexpr bool count_consecutive_failure(Count& run, uint64_t max_failures) {
  if (run < std::numeric_limits<Count>::max()) ++run;
  return static_cast<uint64_t>(run) > max_failures;
}

struct ScanOptions {
  std::optional<uint64_t> max_candidates = kDefaultMaxCandidates;  // absent: no limit
  std::vector<FileKind> file_kinds;                                // empty: every kind
  std::string staging_dir;
  std::string source_os_path;
  uint64_t candidate_size_cap = kDefaultCandidateSizeCap;
  uint32_t max_consecutive_read_errors = kDefaultMaxConsecutiveReadErrors;
  bool include_live = false;
  ScanMode mode = ScanMode::Recommended;
  // When set, the file-system drivers note here where the data of every existing regular
  // file starts, listed or not (see domain/live_extents.h). Owned by the caller.
  LiveExtentSet* live_extents = nullptr;
  // What the engines' background work runs on (the lost-partition search's reads, carving's
  // spans): the App's executor in a job; none only outside an App (tools, tests), where it is
  // the process's.
  platform::Executor* executor = nullptr;

  // True when the filter is empty or lists kind.
  bool selects(FileKind kind) const;
};

enum class JobPhase : uint8_t {
  Probing,
  Metadata,
  Carving,
  Merging,
  Recovering,
  Validating,
  Repairing,
  Diagnosing,
  Done,
};

// "probing", "metadata", ... "done"
std::string_view job_phase_name(JobPhase phase);

struct JobProgress {
  JobPhase phase = JobPhase::Probing;
  std::string engine_id;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  uint64_t items_found = 0;
  uint64_t read_errors = 0;

  friend bool operator==(const JobProgress&, const JobProgress&) = default;
};

// Called synchronously on the reporting thread; may block while the job is paused.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void report(const JobProgress& progress) = 0;
};

// Discards every report (tools and tests that do not watch progress).
class NullProgressSink final : public ProgressSink {
 public:
  void report(const JobProgress&) override {}
};

// Receives each candidate, its own to keep, in discovery order, on the job thread only.
using CandidateSink = std::function<void(RecoveryCandidate&&)>;

}  // namespace vl
