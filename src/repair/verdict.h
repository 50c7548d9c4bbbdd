// The one rule that turns a check of a repaired file into its outcome. A file is Recovered
// only when its check found all of it sound (every piece of content decoded by a real
// decoder) and the repair made nothing up and left nothing out: rows filled in, a CRC or a
// length recomputed over damaged bytes, a member, track, frame or tail dropped. Otherwise it is
// PartiallyRecovered, and what was lost is named, with its numbers, in the report's issues.
#pragma once

#include <string>
#include <vector>

#include "domain/recovery_report.h"
#include "repair/engine.h"

namespace vl::repair {

// The actions of a repair that say the output holds less than the input had, or holds
// content that the repair put there itself; in their order.
std::vector<std::string> content_losses(const std::vector<std::string>& actions);

// The outcome of a check's status alone: Validated is Recovered, PartiallyValid is
// PartiallyRecovered, Invalid is LikelyUnrecoverable, the rest ExtractedUnverified.
RecoveryOutcome outcome_of_status(IntegrityStatus status);

// The outcome of a repaired file from its check and the repair's actions. A loss among the
// actions lowers a Validated check to PartiallyValid and is added to its issues as
// "content_loss:<action>" (at most kMaxNamedLosses of them, then "content_loss:+<n> more").
RecoveryOutcome judge_repaired(ValidationReport& after, const std::vector<std::string>& actions);

inline constexpr size_t kMaxNamedLosses = 50;

// The input's status once it is repaired and its copy checked, from the engine's own look at
// the input (`before`), which may only walk its structure (boxes, chunks, tables):
// - A copy the repair left as it was (its actions name kNoChangesNeeded) is the input, and its
//   check decodes: a Validated input takes the copy's lower status (PartiallyValid, Invalid,
//   or Unknown where the decode could not finish); a PartiallyValid one becomes Invalid only
//   with it.
// - A repair that found the input's own content failing its check (a stream that does not
//   decode whole, data that fails its CRC) lowers a Validated input to PartiallyValid.
// A status is never raised.
IntegrityStatus input_status_after_repair(IntegrityStatus before, IntegrityStatus copy,
                                          const std::vector<std::string>& actions);

}  // namespace vl::repair
