// What a scan job hands to every engine, driver and carving run, and how they report back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/file_kind.h"
#include "domain/records.h"

namespace vl {

enum class ScanMode : uint8_t { Recommended, MetadataFirst, DeepSignature };

inline constexpr uint64_t kDefaultMaxCandidates = 1'000'000;
inline constexpr uint64_t kDefaultCandidateSizeCap = 268'435'456;
inline constexpr uint32_t kDefaultMaxConsecutiveReadErrors = 32;

struct ScanOptions {
  std::optional<uint64_t> max_candidates = kDefaultMaxCandidates;  // absent: no limit
  std::vector<FileKind> file_kinds;                                // empty: every kind
  std::string staging_dir;
  std::string source_os_path;
  uint64_t candidate_size_cap = kDefaultCandidateSizeCap;
  uint32_t max_consecutive_read_errors = kDefaultMaxConsecutiveReadErrors;
  bool include_live = false;
  ScanMode mode = ScanMode::Recommended;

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

// Receives each candidate by value, in discovery order, on the job thread only.
using CandidateSink = std::function<void(RecoveryCandidate)>;

}  // namespace vl
