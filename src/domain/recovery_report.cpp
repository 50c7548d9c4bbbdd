/*
 * Names each recovery outcome with a literal that needs no freeing. A value outside the
 * enumerators reads as "Failed", so it can't pass for a success.
 */
#include "domain/recovery_report.h"

namespace vl {

std::string_view recovery_outcome_text(RecoveryOutcome outcome) {
  switch (outcome) {
    case RecoveryOutcome::Recovered: return "Recovered";
    case RecoveryOutcome::PartiallyRecovered: return "PartiallyRecovered";
    case RecoveryOutcome::ExtractedUnverified: return "ExtractedUnverified";
    case RecoveryOutcome::LikelyUnrecoverable: return "LikelyUnrecoverable";
    case RecoveryOutcome::Failed: return "Failed";
    case RecoveryOutcome::Skipped: return "Skipped";
  }
  return "Failed";
}

}  // namespace vl
