// The recovery report of a job and its listed entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/engine_info.h"
#include "domain/error.h"
#include "domain/file_kind.h"
#include "domain/records.h"

namespace vl {

enum class RecoveryOutcome : uint8_t {
  Recovered,
  PartiallyRecovered,
  ExtractedUnverified,
  LikelyUnrecoverable,
  Failed,
  Skipped,
};

// "Recovered", ..., "Skipped"
std::string_view recovery_outcome_text(RecoveryOutcome outcome);

// One recovered or listed candidate of a report.
struct ReportEntry {
  std::string candidate_id;
  std::string name;  // the recovered copy's file name
  std::optional<std::string> original_path;
  FileKind detected_type = FileKind::Unknown;
  std::optional<uint64_t> size;
  std::vector<std::string> discovery;  // "engine_id:DiscoveryMethod" per finding, in order
  Confidence confidence = Confidence::Unknown;
  std::optional<RecoveryOutcome> outcome;  // absent: no recovery result for it
  std::optional<bool> extraction_ok;
  std::optional<IntegrityStatus> validation;
  std::optional<std::string> validator;
  std::optional<std::string> sha256;  // the member is left out when absent
  std::optional<std::string> output_path;
  std::vector<std::string> warnings;  // the candidate's, then the recovery result's

  friend bool operator==(const ReportEntry&, const ReportEntry&) = default;
};

// (discovery method name, count), ordered by the bytes of the names.
using MethodCount = std::pair<std::string, uint64_t>;

// The members of a job's recovery report that the record forms write; the reporting
// subsystem fills it and adds the rest of its document.
struct RecoveryReport {
  std::vector<EngineDescriptor> engines;
  std::vector<ScanSummary> scan_summaries;
  std::vector<EngineFailure> engine_failures;
  std::vector<MethodCount> candidates_by_method;
  std::vector<ReportEntry> results;

  friend bool operator==(const RecoveryReport&, const RecoveryReport&) = default;
};

}  // namespace vl
