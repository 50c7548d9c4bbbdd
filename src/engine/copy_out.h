// Copy-out: writes one chosen candidate under the destination and proves what was
// written (SHA-256 while writing, flush to disk, a read-back that bypasses the page cache,
// structure validation). Never fails as a whole: every problem ends up in the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/writer.h"
#include "domain/recovery_report.h"
#include "engine/registry.h"

namespace vl::engine {

enum class OutputLayout : uint8_t { Original, ByType, ByDate };

// "original", "byType", "byDate"
std::string_view output_layout_name(OutputLayout layout);
std::optional<OutputLayout> output_layout_from_name(std::string_view name);

// The recover job's default read-back limit for validation.
inline constexpr uint64_t kDefaultReadbackLimit = 0x20000000;
// One write buffer, and one read-back piece, per candidate.
inline constexpr size_t kCopyBufferSize = 1024 * 1024;

// Issue and warning texts of copy-out.
inline constexpr std::string_view kZeroFilledWarning = "zero_filled_unreadable_sectors";
inline constexpr std::string_view kReadbackFailed = "readback_failed";
inline constexpr std::string_view kReadbackMismatch = "readback_mismatch";
inline constexpr std::string_view kValidatedPrefixOnly = "validated_prefix_only";
inline constexpr std::string_view kAllZeroData = "all_zero_data_trim_likely";

struct RecoverContext {
  EngineRegistryPtr registry;
  StructureValidatorPtr validator;
  std::shared_ptr<const MediaProbe> media_probe;  // optional
  uint64_t readback_limit = kDefaultReadbackLimit;
  OutputLayout layout = OutputLayout::Original;
};

struct RecoveryResult {
  std::string candidate_id;
  std::vector<std::string> warnings;
  std::optional<std::string> output_path;
  std::optional<ValidationReport> validation;
  std::optional<std::string> sha256;  // 64 lower-case hex digits of the bytes written
  uint64_t bytes_written = 0;
  bool extraction_ok = false;
  RecoveryOutcome outcome = RecoveryOutcome::Failed;
  std::optional<ErrorKind> error;

  friend bool operator==(const RecoveryResult&, const RecoveryResult&) = default;
};

RecoveryResult copy_out_candidate(const RecoverContext& context, const BlockSource& source,
                                  const RecoveryCandidate& candidate, const std::string& destination,
                                  const CancelFlag& cancel);

// Relative output path ('/'-separated) under the original layout, or under the given one.
std::string candidate_output_path(const RecoveryCandidate& candidate);
std::string candidate_output_path_by_layout(const RecoveryCandidate& candidate, OutputLayout layout);

// {"candidate_id", "outcome", "output_path", "bytes_written", "extraction_ok",
//  "validation": {"status", "validator", "details"}, "sha256", "error", "warnings"}
void write_recovery_result(json::Writer& w, const RecoveryResult& result);
// {"status", "validator", "details"}
void write_validation_report(json::Writer& w, const ValidationReport& report);

}  // namespace vl::engine
