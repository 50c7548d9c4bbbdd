// Drive advice: turns what is known about one drive (health verdict, a few SMART counters,
// media kind, a surface-scan summary, a fake-capacity verdict, pending recovery) into a short
// list of advice keys ordered by urgency. Pure: reads no device, keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/capacity.h"
#include "diagnostics/health_eval.h"
#include "diagnostics/surface.h"
#include "domain/error.h"
#include "domain/job_reports.h"

namespace vl::diagnostics {

// "info", "normal", "high", "critical"
inline std::string_view advice_priority_name(AdvicePriority priority) { return advice_priority_text(priority); }

struct SurfaceSummary {
  bool abort_recommended = false;
  uint64_t unreadable_blocks = 0;
  uint64_t slow_regions = 0;
  uint64_t ssd_slow_read_regions = 0;
  uint64_t very_slow_blocks = 0;
};

// The summary the surface job passes on from its report.
SurfaceSummary summarize_surface(const SurfaceReport& report);

struct CapacitySummary {
  std::optional<uint64_t> suspected_real_bytes;
  CapacityVerdict verdict = CapacityVerdict::Inconclusive;
};

struct AdviceRequest {
  MediaKind media = MediaKind::Unknown;
  std::optional<HealthStatus> overall;
  bool recovery_pending = false;
  std::optional<bool> trim_supported;
  std::optional<bool> removable;
  std::optional<uint64_t> reallocated_sectors;
  std::optional<uint64_t> pending_sectors;
  std::optional<uint64_t> uncorrectable_errors;
  std::optional<uint8_t> ssd_percent_used;
  std::optional<SurfaceSummary> surface;
  std::optional<CapacitySummary> capacity;
};

// Merges into an item with the same key (higher priority, new reasons appended) or appends.
void add_advice(std::vector<AdviceItem>& items, std::string_view key, AdvicePriority priority,
                const std::vector<std::string>& reasons);

// The list, highest priority first; equal priorities keep the order they were first added in.
std::vector<AdviceItem> build_drive_advice(const AdviceRequest& request);

}  // namespace vl::diagnostics
