#include "engine/copy_out.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "domain/kind_lookup.h"
#include "domain/sha256.h"
#include "engine/merge.h"
#include "engine/runner.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/read_file.h"
#include "platform/unique_fd.h"
#include "safety/output.h"

namespace vl::engine {

namespace {

// Dates up to the end of the year 9999 get a dated folder.
constexpr int64_t kFirstUndatableSecond = 253402300800;

// The files of a batch up to this size are all read again from the device at once, before
// the first read-back.
constexpr uint64_t kReadAgainBytes = 1 << 20;

// The engine writes into this: small chunks are gathered in a buffer of at most 1 MiB, large
// ones go to the file as they come, and the bytes the file accepted are hashed and counted.
// The buffer grows with what it is given: a small file costs no whole buffer of fresh memory.
class HashingFileWriter final : public ByteWriter {
  static constexpr size_t kDirectWriteBytes = 64 << 10;

 public:
  explicit HashingFileWriter(int fd) : fd_(fd) {}

  [[nodiscard]] Status write_all(std::span<const uint8_t> data) override {
    // A large piece goes straight to the file when nothing waits before it: copying it first
    // gains nothing. Only small pieces are gathered.
    if (buffer_.empty() && data.size() >= kDirectWriteBytes) return write_out(data);
    while (!data.empty()) {
      const size_t room = kCopyBufferSize - buffer_.size();
      const size_t take = std::min(room, data.size());
      buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      data = data.subspan(take);
      if (buffer_.size() == kCopyBufferSize) {
        if (auto st = flush(); !st) return st;
      }
    }
    return {};
  }

  // Writes out the buffer; partial writes continue, interrupted ones are retried, and a
  // write that accepts nothing fails.
  [[nodiscard]] Status flush() {
    const size_t held = buffer_.size();
    size_t done = 0;
    Status st = write_out(buffer_, &done);
    if (st) done = held;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
    return st;
  }

  uint64_t bytes_written() const { return count_; }
  int os_error() const { return os_error_; }
  std::string digest() { return sha_.hex_digest(); }

 private:
  // Writes all of bytes; the bytes the file accepted are hashed and counted (and their number
  // stored in *written), also when a later write fails.
  [[nodiscard]] Status write_out(std::span<const uint8_t> bytes, size_t* written = nullptr) {
    size_t done = 0;
    const Status wrote = platform::write_fully(fd_, bytes, &done);
    hash_and_count(bytes.first(done));
    if (written != nullptr) *written = done;
    if (!wrote) {
      DomainError failure = platform::output_write_error(wrote.error());
      os_error_ = failure.os_code;
      return fail(std::move(failure));
    }
    return {};
  }

  void hash_and_count(std::span<const uint8_t> bytes) {
    sha_.update(bytes);
    count_ += bytes.size();
  }

  int fd_;
  std::vector<uint8_t> buffer_;
  Sha256 sha_;
  uint64_t count_ = 0;
  int os_error_ = 0;
};

bool is_out_of_space(int err) { return err == ENOSPC || err == EDQUOT; }

// A full destination is told as such: the copy failed for want of room, not for a bad folder.
void mark_out_of_space(RecoveryResult& result) {
  result.error = ErrorKind::LimitExceeded;
  if (std::find(result.warnings.begin(), result.warnings.end(), kDestinationOutOfSpace) == result.warnings.end()) {
    result.warnings.emplace_back(kDestinationOutOfSpace);
  }
}

struct Readback {
  bool ok = false;
  std::string sha256;         // of every byte read
  uint64_t length = 0;        // bytes in the file
  uint64_t validated = 0;     // leading bytes handed to the validator
  bool validated_all_zero = true;
  std::optional<ValidationReport> report;  // none: the validator broke down
};

// Reads the written file back from the device (its cached pages dropped first, unless
// `dropped` says that was done once it was durable), in pieces: every byte is hashed, the
// first `limit` bytes go to the validator (none: no verdict is formed, the report stays
// empty). The file is opened by its name in the folder the output holds open, not by its path
// from the destination down.
Readback read_back(const safety::PartialOutput& written, bool dropped, uint64_t expected,
                   const StructureValidator* validator, FileKind kind, uint64_t limit, const CancelFlag& cancel) {
  Readback r;
  auto fd = platform::open_read_only_at(written.folder.get(), written.temp_name, {.follow_links = false});
  if (!fd) return r;
  // The write filled the page cache; reading that back would prove nothing about the disk.
  if (!dropped) platform::advise_read_once(fd->get());
  std::unique_ptr<ValidationSession> session;
  if (validator != nullptr) {
    try {
      session = validator->begin(kind, expected, limit, cancel);
    } catch (...) {
      session.reset();
    }
  }
  Sha256 sha;
  // Reused by the thread's next read-back (see copy_walk).
  thread_local std::vector<uint8_t> piece;
  if (piece.size() < kCopyBufferSize) piece.resize(kCopyBufferSize);
  bool broke = session == nullptr;
  for (;;) {
    const auto n = platform::read_retrying(fd->get(), piece.data(), piece.size());
    if (!n) return r;
    if (*n == 0) break;
    const auto got = std::span<const uint8_t>(piece).first(*n);
    sha.update(got);
    if (r.validated < limit) {
      const auto fed = got.first(static_cast<size_t>(std::min<uint64_t>(limit - r.validated, got.size())));
      if (r.validated_all_zero) {
        r.validated_all_zero = std::all_of(fed.begin(), fed.end(), [](uint8_t b) { return b == 0; });
      }
      if (!broke) {
        try {
          session->feed(fed);
        } catch (...) {
          broke = true;
        }
      }
      r.validated += fed.size();
    }
    r.length += got.size();
  }
  r.ok = true;
  r.sha256 = sha.hex_digest();
  if (!broke && session != nullptr) {
    try {
      r.report = session->finish(r.validated);
    } catch (...) {
      r.report.reset();
    }
  }
  return r;
}

std::string strip_leading_separators(const std::string& path) {
  const size_t first = path.find_first_not_of("/\\");
  return first == std::string::npos ? std::string() : path.substr(first);
}

}  // namespace

std::string_view output_layout_name(OutputLayout layout) {
  switch (layout) {
    case OutputLayout::Original: return "original";
    case OutputLayout::ByType: return "byType";
    case OutputLayout::ByDate: return "byDate";
  }
  return "original";
}

std::optional<OutputLayout> output_layout_from_name(std::string_view name) {
  for (auto l : {OutputLayout::Original, OutputLayout::ByType, OutputLayout::ByDate}) {
    if (output_layout_name(l) == name) return l;
  }
  return std::nullopt;
}

std::string candidate_output_path(const RecoveryCandidate& candidate) {
  return candidate_output_path_by_layout(candidate, OutputLayout::Original);
}

std::string candidate_output_path_by_layout(const RecoveryCandidate& candidate, OutputLayout layout) {
  const std::string ext(extension_of_kind(candidate.detected_type));
  const std::string name = recovered_file_name(candidate);
  switch (layout) {
    case OutputLayout::Original:
      if (candidate.original_path && !candidate.original_path->empty()) {
        return std::string(candidate.is_deleted ? "Deleted" : "Existing") + "/" +
               strip_leading_separators(*candidate.original_path);
      }
      if (!candidate.original_path && candidate.original_name) return "Deleted/" + *candidate.original_name;
      return "Carved/" + ext + "/" + name;
    case OutputLayout::ByType:
      return std::string(file_category_name(category_of_kind(candidate.detected_type))) + "/" + ext + "/" + name;
    case OutputLayout::ByDate: {
      if (candidate.modified && *candidate.modified >= 0 && *candidate.modified < kFirstUndatableSecond) {
        using namespace std::chrono;
        const year_month_day date{sys_days{floor<days>(sys_seconds{seconds{*candidate.modified}})}};
        char folder[32];
        std::snprintf(folder, sizeof folder, "%04d/%04d-%02u/", static_cast<int>(date.year()),
                      static_cast<int>(date.year()), static_cast<unsigned>(date.month()));
        return folder + name;
      }
      return "Undated/" + ext + "/" + name;
    }
  }
  return "Carved/" + ext + "/" + name;
}

PendingCopy begin_copy_out(const RecoverContext& context, const BlockSource& source, const RecoveryCandidate& candidate,
                           const std::string& destination, const CancelFlag& cancel) {
  PendingCopy pending;
  RecoveryResult& result = pending.result;
  result.candidate_id = candidate.candidate_id;
  result.name = recovered_file_name(candidate);
  result.warnings = candidate.warnings;
  pending.kind = candidate.detected_type;
  if (candidate.discovery_method == DiscoveryMethod::SignatureCarving) {
    for (const std::string& w : candidate.warnings) {
      if (w == "length_unknown" || w == "truncated_or_too_large" || w == "length_clamped_to_available") {
        if (!pending.carved_end_unknown) pending.carved_end_unknown = w;
      } else if (w == "truncated" || w == "truncated_or_corrupt" || w == "truncated_or_damaged") {
        if (!pending.carved_cut_short) pending.carved_cut_short = w;
      }
    }
  }

  if (auto word = reallocation_word(candidate)) pending.data_reallocated = std::string(*word);

  EnginePtr engine = context.registry ? find_engine_for_candidate(*context.registry, candidate) : nullptr;
  if (!engine) {
    result.error = ErrorKind::EngineUnavailable;
    return pending;
  }
  // Written under a hidden temporary name; it gets its real name once flushed and read back.
  auto output = safety::PendingOutput::create(destination, candidate_output_path_by_layout(candidate, context.layout));
  if (!output) {
    result.error = output.error().kind;
    return pending;
  }

  HashingFileWriter writer(output->fd());
  std::optional<Result<RecoverCopy>> copied;
  try {
    copied = engine->recover(source, candidate, writer, cancel);
  } catch (...) {
    copied.reset();
  }
  const bool write_failed = !writer.flush().has_value();
  // A copy that is not kept wrote nothing that stays: its count is of the file left on disk.
  auto drop = [&] { output->discard(); };
  const bool full = is_out_of_space(writer.os_error());
  if (copied && *copied && (*copied)->zero_filled_bytes > 0 && (*copied)->zero_filled_bytes >= writer.bytes_written()) {
    drop();
    result.error = ErrorKind::SourceReadError;
    result.warnings.emplace_back(kZeroFilledWarning);
    return pending;
  }
  if (!copied) {
    drop();
    result.error = ErrorKind::Internal;
    return pending;
  }
  if (!*copied) {
    drop();
    result.error = copied->error().kind;
    if (copied->error().kind == ErrorKind::CancelledByUser) result.outcome = RecoveryOutcome::Skipped;
    if (full) mark_out_of_space(result);
    return pending;
  }
  if (write_failed) {
    drop();
    result.error = ErrorKind::DestinationInvalid;
    if (full) mark_out_of_space(result);
    return pending;
  }
  // The copy carries the file's own modification time, as any copy tool keeps it; the time is
  // flushed with the file's data.
  if (candidate.modified && !platform::set_file_times(output->fd(), *candidate.modified)) {
    result.warnings.emplace_back(kModifiedTimeNotSet);
  }
  result.bytes_written = writer.bytes_written();
  pending.zero_filled = (*copied)->zero_filled_bytes;
  pending.digest = writer.digest();
  pending.output = std::move(*output);
  return pending;
}

namespace {

// The first step of finishing a copy: the file made durable (unless an OutputBatch's flush
// already made it so), read back and judged. False: the copy was discarded, and its result is
// final.
bool prove_copy(const RecoverContext& context, PendingCopy& pending, const CancelFlag& cancel) {
  RecoveryResult& result = pending.result;
  if (!pending.pending()) return false;
  safety::PendingOutput& output = *pending.output;
  const std::string path = output.partial_path();
  if (const Status flushed = output.flush(); !flushed) {
    pending.output.reset();
    result.bytes_written = 0;
    result.error = ErrorKind::DestinationInvalid;
    if (is_out_of_space(flushed.error().os_code)) mark_out_of_space(result);
    return false;
  }
  const std::string& digest = pending.digest;
  const uint64_t zero_filled = pending.zero_filled;

  result.extraction_ok = true;
  result.sha256 = Sha256Digest::from_hex(digest);
  const StructureValidatorPtr validator = context.validator ? context.validator : make_default_validator();
  const uint64_t limit = context.readback_limit;
  // The scan's verdict on exactly these bytes, when it kept one: the written bytes hash to
  // the digest of the bytes it judged. It stands only if the device then returns exactly
  // the written bytes, and only for a file short enough to be judged whole.
  std::optional<ValidationReport> known;
  if (context.verdicts && &context.verdicts->validator() == validator.get() && result.bytes_written <= limit &&
      !cancel.is_cancelled()) {
    known = context.verdicts->recall(digest, result.bytes_written, pending.kind);
  }
  Readback back = read_back(output.partial(), pending.read_again, result.bytes_written,
                            known ? nullptr : validator.get(), pending.kind, limit, cancel);
  if (known) {
    if (back.ok && back.length == result.bytes_written && back.sha256 == digest) {
      back.report = std::move(known);
    } else {
      // Not the bytes that were judged: checked as any copy is.
      back = read_back(output.partial(), false, result.bytes_written, validator.get(), pending.kind, limit, cancel);
    }
  }
  bool mismatch = false;
  ValidationReport validation;
  if (!back.ok) {
    validation = independent_report(std::string(kReadbackFailed));
  } else {
    validation = back.report ? std::move(*back.report) : validator_failure_report();
    const bool whole = back.validated >= result.bytes_written;
    if (whole) {
      if (validation.status == IntegrityStatus::Unknown && context.media_probe) {
        if (auto media = validate_isolated(*context.media_probe, path, pending.kind, cancel)) {
          validation = std::move(*media);
        }
      }
    } else {
      std::optional<ValidationReport> media;
      if (context.media_probe) media = validate_isolated(*context.media_probe, path, pending.kind, cancel);
      if (media && media->status != IntegrityStatus::Unknown) {
        validation = std::move(*media);
      } else {
        if (validation.status != IntegrityStatus::Invalid) validation.status = IntegrityStatus::Unknown;
        validation.issues.emplace_back(kValidatedPrefixOnly);
      }
    }
    // A video is proven only by a decode of every frame, which the copy-out does not make (a
    // recovery of many recordings would take as long as playing them all): what its structure
    // check or the probe read of it leaves it unproven.
    if (validation.status == IntegrityStatus::Validated && needs_every_frame_decoded(pending.kind)) {
      validation.status = IntegrityStatus::Unknown;
      if (std::find(validation.issues.begin(), validation.issues.end(), "structure_only") == validation.issues.end()) {
        validation.issues.emplace_back("structure_only");
      }
    }
    if (back.validated > 0 && back.validated_all_zero) {
      validation.status = IntegrityStatus::Invalid;
      validation.issues.emplace_back(kAllZeroData);
    }
    // What the device returns must be what was written.
    if (back.length != result.bytes_written || back.sha256 != digest) {
      mismatch = true;
      if (validation.status != IntegrityStatus::Invalid) validation.status = IntegrityStatus::Unknown;
      validation.issues.emplace_back(kReadbackMismatch);
      result.error = ErrorKind::OutputValidationFailed;
    }
  }

  if (zero_filled > 0) {
    result.warnings.emplace_back(kZeroFilledWarning);
    validation.issues.push_back("zero_filled_bytes:" + std::to_string(zero_filled));
    if (validation.status == IntegrityStatus::Invalid) {
      result.outcome = RecoveryOutcome::LikelyUnrecoverable;
    } else {
      validation.status = IntegrityStatus::PartiallyValid;
      result.outcome = RecoveryOutcome::PartiallyRecovered;
    }
  } else {
    switch (validation.status) {
      case IntegrityStatus::NotChecked:
      case IntegrityStatus::Unknown: result.outcome = RecoveryOutcome::ExtractedUnverified; break;
      case IntegrityStatus::Validated: result.outcome = RecoveryOutcome::Recovered; break;
      case IntegrityStatus::PartiallyValid: result.outcome = RecoveryOutcome::PartiallyRecovered; break;
      case IntegrityStatus::Invalid: result.outcome = RecoveryOutcome::LikelyUnrecoverable; break;
    }
  }
  // A carved copy whose end is not the file's is not the file, whatever a decoder makes of it.
  if (result.outcome == RecoveryOutcome::Recovered && pending.carved_end_unknown) {
    validation.status = IntegrityStatus::Unknown;
    validation.issues.push_back(*pending.carved_end_unknown);
    result.outcome = RecoveryOutcome::ExtractedUnverified;
  } else if (result.outcome == RecoveryOutcome::Recovered && pending.carved_cut_short) {
    validation.status = IntegrityStatus::PartiallyValid;
    validation.issues.push_back(*pending.carved_cut_short);
    result.outcome = RecoveryOutcome::PartiallyRecovered;
  } else if (result.outcome == RecoveryOutcome::Recovered && pending.data_reallocated) {
    validation.status = IntegrityStatus::PartiallyValid;
    validation.issues.push_back(*pending.data_reallocated);
    result.outcome = RecoveryOutcome::PartiallyRecovered;
  }
  if (mismatch && result.outcome != RecoveryOutcome::LikelyUnrecoverable) {
    result.outcome = RecoveryOutcome::ExtractedUnverified;
  }
  result.validation = std::move(validation);
  return true;
}

// The second step, for a proven copy: the answer of its naming. A copy that could not be named
// was removed: nothing of it was written.
RecoveryResult named_copy(RecoveryResult result, Result<std::string> named) {
  if (!named) {
    RecoveryResult failed;
    failed.candidate_id = std::move(result.candidate_id);
    failed.name = std::move(result.name);
    failed.warnings = std::move(result.warnings);
    failed.error = ErrorKind::DestinationInvalid;
    return failed;
  }
  result.output_path = std::move(*named);
  return result;
}

}  // namespace

RecoveryResult finish_copy_out(const RecoverContext& context, PendingCopy pending, const CancelFlag& cancel) {
  if (!prove_copy(context, pending, cancel)) return std::move(pending.result);
  return named_copy(std::move(pending.result), pending.output->commit());
}

RecoveryResult copy_out_candidate(const RecoverContext& context, const BlockSource& source,
                                  const RecoveryCandidate& candidate, const std::string& destination,
                                  const CancelFlag& cancel) {
  return finish_copy_out(context, begin_copy_out(context, source, candidate, destination, cancel), cancel);
}

NamedCopyBatch prove_copy_out_batch(const RecoverContext& context, std::vector<PendingCopy> batch,
                                    safety::OutputBatch& outputs, const CancelFlag& cancel, NamedCopyBatch* earlier) {
  std::vector<safety::PendingOutput*> open;
  for (PendingCopy& p : batch) {
    if (p.pending()) open.push_back(&*p.output);
  }
  if (earlier) {
    outputs.flush_contents(open, earlier->names);
  } else {
    outputs.flush_contents(open);
  }
  // Every small durable file's cached pages go and its reading from the device begins, for the
  // whole batch at once: the device then reads them side by side (and the adjacent ones
  // together) while the read-backs take them in turn, each no longer waiting for a read of its
  // own. A larger file is read ahead as its read-back goes, and one the batch's flush did not
  // cover is flushed first by its proof; both are dropped there.
  const auto read_again = [&](size_t i) {
    PendingCopy& p = batch[i];
    if (!p.pending() || !p.output->flushed() || p.result.bytes_written > kReadAgainBytes) return;
    platform::advise_read_again(p.output->fd());
    p.read_again = true;
  };
  if (context.for_each) {
    context.for_each(batch.size(), read_again);
  } else {
    for (size_t i = 0; i < batch.size(); ++i) read_again(i);
  }
  // The read-backs are independent of each other (on many threads when the caller gives
  // them); the names are given one by one, in order, within each folder, as a single copy
  // would get them, and the folders side by side.
  std::vector<uint8_t> proven(batch.size(), 0);
  const auto prove = [&](size_t i) { proven[i] = prove_copy(context, batch[i], cancel); };
  if (context.for_each) {
    context.for_each(batch.size(), prove);
  } else {
    for (size_t i = 0; i < batch.size(); ++i) prove(i);
  }
  std::vector<safety::PendingOutput*> to_name;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (proven[i]) to_name.push_back(&*batch[i].output);
  }
  NamedCopyBatch named;
  named.names = outputs.name_unflushed(to_name, context.for_each);
  named.results.reserve(batch.size());
  for (PendingCopy& p : batch) named.results.push_back(std::move(p.result));
  named.named = std::move(proven);
  return named;
}

std::vector<RecoveryResult> settle_copy_out_batch(NamedCopyBatch named, safety::OutputBatch& outputs) {
  std::vector<Result<std::string>> paths = outputs.settle(std::move(named.names));
  std::vector<RecoveryResult> results;
  results.reserve(named.results.size());
  size_t next = 0;
  for (size_t i = 0; i < named.results.size(); ++i) {
    results.push_back(named.named[i] ? named_copy(std::move(named.results[i]), std::move(paths[next++]))
                                     : std::move(named.results[i]));
  }
  return results;
}

std::vector<RecoveryResult> finish_copy_out_batch(const RecoverContext& context, std::vector<PendingCopy> batch,
                                                  safety::OutputBatch& outputs, const CancelFlag& cancel) {
  return settle_copy_out_batch(prove_copy_out_batch(context, std::move(batch), outputs, cancel), outputs);
}

void write_recovery_result(json::Writer& w, const RecoveryResult& r) {
  w.begin_object();
  w.member("candidate_id", r.candidate_id);
  w.member("name", r.name);
  w.member("outcome", recovery_outcome_text(r.outcome));
  w.key("output_path");
  if (r.output_path) {
    w.string(*r.output_path);
  } else {
    w.null();
  }
  w.member("bytes_written", r.bytes_written);
  w.member("extraction_ok", r.extraction_ok);
  w.key("validation");
  if (r.validation) {
    write_validation_report(w, *r.validation);
  } else {
    w.null();
  }
  w.key("sha256");
  if (r.sha256) {
    w.string(r.sha256->hex());
  } else {
    w.null();
  }
  w.key("error");
  if (r.error) {
    w.string(error_kind_code(*r.error));
  } else {
    w.null();
  }
  w.key("warnings");
  w.begin_array();
  for (const auto& warning : r.warnings) w.string(warning);
  w.end_array();
  w.end_object();
}

}  // namespace vl::engine
