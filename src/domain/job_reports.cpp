/*
 * Turns report enumerators into fixed lower-case words, with a fallback word for values that match
 * no enumerator.
 */
#include "domain/job_reports.h"

namespace vl {

std::string_view surface_abort_text(SurfaceAbort reason) {
  return reason == SurfaceAbort::ErrorRate ? "error_rate" : "consecutive_errors";
}

std::string_view surface_media_text(SurfaceMedia media) {
  switch (media) {
    case SurfaceMedia::Hdd: return "hdd";
    case SurfaceMedia::Ssd: return "ssd";
    case SurfaceMedia::Flash: return "flash";
    case SurfaceMedia::Unknown: return "unknown";
  }
  // Reached only when media holds a value that names no enumerator, such as one cast from an
  // integer.
  return "unknown";
}

std::string_view advice_priority_text(AdvicePriority priority) {
  switch (priority) {
    case AdvicePriority::Info: return "info";
    case AdvicePriority::Normal: return "normal";
    case AdvicePriority::High: return "high";
    case AdvicePriority::Critical: return "critical";
  }
  return "info";
}

}  // namespace vl
