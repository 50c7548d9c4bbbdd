/*
 * Lets a worker and the caller compete for one decode of the copy: whichever first flips claimed_
 * runs it, so it runs at most once. A worker's result travels through answer_, read only after the
 * group has been waited for, while the caller returns its own directly. The decoders' report is
 * then folded into the structure check's, which it can lower but never raise to Validated.
 */
#include "repair/copy_decode.h"

#include <exception>

#include <fmt/format.h>

namespace vl::repair {

DecodeBeside::DecodeBeside(const CopyDecode& decode, std::string path, platform::Executor& executor)
    : decode_(decode),
      path_(std::move(path)),
      forward_(decode.cancel.token(), PassOn{stop_}),
      group_(executor, "vl-copy-decode", 1) {
  group_.run([this] {
    if (!claimed_.exchange(true)) answer_ = run(stop_);
    // A failed decode still ends the task without error, as its failure is kept in answer_.
    return Status{};
  });
}

Result<std::optional<ValidationReport>> DecodeBeside::finish(bool give_up) {
  if (give_up) stop_.cancel();
  // Winning here turns a task that starts later into a no-op, with answer_ left empty.
  if (!claimed_.exchange(true)) {
    if (give_up) return std::nullopt;
    return run(decode_.cancel);
  }
  // The worker claimed it: its task ends once the decode has (the user's cancel reaches the
  // decode through its own flag).
  (void)group_.wait();
  // Moved out, so finish() is good for one call.
  return std::move(*answer_);
}

Result<std::optional<ValidationReport>> DecodeBeside::run(const CancelFlag& cancel) const {
  try {
    if (decode_.prepared) return decode_.prepared->decode(path_, cancel);
    return decode_.services.media_decode(path_, decode_.kind, cancel);
  } catch (const std::exception& e) {
    // An exception leaving here on the worker would skip the assignment to answer_, which finish()
    // dereferences.
    return fail(ErrorKind::Internal, fmt::format("the decode check of the repaired copy failed: {}", e.what()));
  } catch (...) {
    return fail(ErrorKind::Internal, "the decode check of the repaired copy failed");
  }
}

void join_decode_report(const std::optional<ValidationReport>& decoded, ValidationReport& report, FileKind kind) {
  if (!decoded) {
    if (needs_every_frame_decoded(kind) && report.status == IntegrityStatus::Validated)
      report.status = IntegrityStatus::Unknown;
    return;
  }
  report.issues.insert(report.issues.end(), decoded->issues.begin(), decoded->issues.end());
  const bool usable = report.status == IntegrityStatus::Validated || report.status == IntegrityStatus::PartiallyValid;
  // Nothing the decoders can play is nothing usable; errors leave part of it.
  if (decoded->status == IntegrityStatus::Invalid && usable) report.status = IntegrityStatus::Invalid;
  // Tests the status as already lowered: Validated with an Invalid decode is Invalid by now and
  // stays so.
  if (decoded->status == IntegrityStatus::PartiallyValid && report.status == IntegrityStatus::Validated)
    report.status = IntegrityStatus::PartiallyValid;
  // A PartiallyValid report keeps its status here, since errors already found outweigh an
  // incomplete decode.
  if ((decoded->status == IntegrityStatus::Unknown || decoded->status == IntegrityStatus::NotChecked) &&
      report.status == IntegrityStatus::Validated)
    report.status = IntegrityStatus::Unknown;
}

}  // namespace vl::repair
