/*
 * Answers whether a scan's kind filter admits a kind, and names the job phases.
 */
#include "domain/scan.h"

#include <algorithm>

namespace vl {

bool ScanOptions::selects(FileKind kind) const {
  // The search is linear over the filter; an empty filter is tested first because find would
  // reject every kind.
  return file_kinds.empty() || std::find(file_kinds.begin(), file_kinds.end(), kind) != file_kinds.end();
}

std::string_view job_phase_name(JobPhase phase) {
  switch (phase) {
    case JobPhase::Probing: return "probing";
    case JobPhase::Metadata: return "metadata";
    case JobPhase::Carving: return "carving";
    case JobPhase::Merging: return "merging";
    case JobPhase::Recovering: return "recovering";
    case JobPhase::Validating: return "validating";
    case JobPhase::Repairing: return "repairing";
    case JobPhase::Diagnosing: return "diagnosing";
    case JobPhase::Done: return "done";
  }
  return "done";
}

}  // namespace vl
