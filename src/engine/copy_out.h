// Copy-out: writes one chosen candidate under the destination and proves what was
// written (SHA-256 while writing, flush to disk, a read-back that bypasses the page cache,
// structure validation). Never fails as a whole: every problem ends up in the result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/for_each.h"
#include "domain/json/records_json.h"
#include "domain/json/writer.h"
#include "domain/recovery_report.h"
#include "domain/sha256.h"
#include "engine/registry.h"
#include "engine/verdict_memo.h"
#include "safety/output.h"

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
// The destination ran out of room while the file was written.
inline constexpr std::string_view kDestinationOutOfSpace = "destination_out_of_space";
// The copy keeps the recovery time: its original modification time could not be set.
inline constexpr std::string_view kModifiedTimeNotSet = "modified_time_not_set";

struct RecoverContext {
  EngineRegistryPtr registry;
  StructureValidatorPtr validator;
  std::shared_ptr<const MediaProbe> media_probe;  // optional
  // Verdicts the validator already gave (the scan's): a copy read back byte for byte as the
  // bytes of a kept verdict takes that verdict instead of being checked again. Used only
  // when they are the validator's own.
  std::shared_ptr<const VerdictMemo> verdicts = nullptr;
  uint64_t readback_limit = kDefaultReadbackLimit;
  OutputLayout layout = OutputLayout::Original;
  // The threads of a batch's read-backs (none: one after another).
  ForEachIndex for_each = nullptr;
};

struct RecoveryResult {
  std::string candidate_id;
  // The file's name as it was found (its original name, else the name given to the copy), so
  // that a file that was not written can still be named.
  std::string name;
  std::vector<std::string> warnings;
  std::optional<std::string> output_path;
  std::optional<ValidationReport> validation;
  std::optional<Sha256Digest> sha256;  // of the bytes written (64 lower-case hex digits as text)
  uint64_t bytes_written = 0;  // of the file kept on disk: 0 when none was
  bool extraction_ok = false;
  RecoveryOutcome outcome = RecoveryOutcome::Failed;
  std::optional<ErrorKind> error;

  friend bool operator==(const RecoveryResult&, const RecoveryResult&) = default;
};

RecoveryResult copy_out_candidate(const RecoverContext& context, const BlockSource& source,
                                  const RecoveryCandidate& candidate, const std::string& destination,
                                  const CancelFlag& cancel);

// Copy-out in two steps, so that many small files can be made durable together: the first
// writes the file and keeps it open, unflushed; the second makes it durable (unless an
// OutputBatch's flush already did, for the whole batch), proves it by reading it back and
// names it.
struct PendingCopy {
  RecoveryResult result;  // final when no file is open
  std::optional<safety::PendingOutput> output;  // the written file, still open under its hidden name
  std::string digest;
  uint64_t zero_filled = 0;
  FileKind kind = FileKind::Unknown;
  // The carver's warning that the copy's end is not the file's end: the length was a guess
  // (the bytes after the file are someone else's) or the file was cut short. A decoder that
  // accepts the copy then does not make it the whole file.
  std::optional<std::string> carved_end_unknown;
  std::optional<std::string> carved_cut_short;
  // The file system's word that some of a deleted file's clusters or blocks now belong to
  // another file: part of the copy is that file's bytes, so a decoder that accepts it does
  // not prove it is this file.
  std::optional<std::string> data_reallocated;
  // Its cached pages were dropped once it was durable, and its reading from the device has
  // begun (a batch starts them all before the first read-back).
  bool read_again = false;
  bool pending() const { return output.has_value(); }
};
PendingCopy begin_copy_out(const RecoverContext& context, const BlockSource& source, const RecoveryCandidate& candidate,
                           const std::string& destination, const CancelFlag& cancel);
RecoveryResult finish_copy_out(const RecoverContext& context, PendingCopy pending, const CancelFlag& cancel);

// Finishes a batch of written files through outputs (made for the destination before the files
// were written): one flush of the file system where it stands for all of them (else one flush
// per file), then each file proven by reading it back, then the names given in the batch's
// order and made durable together. Results in the batch's order.
std::vector<RecoveryResult> finish_copy_out_batch(const RecoverContext& context, std::vector<PendingCopy> batch,
                                                  safety::OutputBatch& outputs, const CancelFlag& cancel);

// finish_copy_out_batch in two steps, for a writer that goes on with the next batch before this
// one's names are durable: prove_copy_out_batch flushes the batch (with the names of the batch
// before it, when given: one flush of the file system for both), proves and names its files;
// settle_copy_out_batch makes those names durable (unless a later batch's flush did) and
// gives the results, which are not to be reported before.
struct NamedCopyBatch {
  std::vector<RecoveryResult> results;  // in the batch's order; a named copy's path comes with settle
  std::vector<uint8_t> named;           // whether results[i] waits for its name
  safety::OutputBatch::Names names;     // one per named copy, in order
};
NamedCopyBatch prove_copy_out_batch(const RecoverContext& context, std::vector<PendingCopy> batch,
                                    safety::OutputBatch& outputs, const CancelFlag& cancel,
                                    NamedCopyBatch* earlier = nullptr);
std::vector<RecoveryResult> settle_copy_out_batch(NamedCopyBatch named, safety::OutputBatch& outputs);

// Relative output path ('/'-separated) under the original layout, or under the given one.
std::string candidate_output_path(const RecoveryCandidate& candidate);
std::string candidate_output_path_by_layout(const RecoveryCandidate& candidate, OutputLayout layout);

// {"candidate_id", "outcome", "output_path", "bytes_written", "extraction_ok",
//  "validation": {"status", "validator", "details"}, "sha256", "error", "warnings"}
void write_recovery_result(json::Writer& w, const RecoveryResult& result);
// {"status", "validator", "details"}
using json::write_validation_report;

}  // namespace vl::engine
