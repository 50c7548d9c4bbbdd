// Surface scan: times a read of every sampled block of a source, sorts the latencies into
// buckets, draws a heat map of the worst result per area, finds runs of slow blocks, lists the
// unreadable ranges and says when to stop and image the device. Reads only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/block_source.h"
#include "domain/error.h"
#include "domain/job_reports.h"
#include "domain/scan.h"

namespace vl::diagnostics {

// What the caller says it is testing (the record's own name for it is SurfaceMedia).
using MediaKind = SurfaceMedia;

// "hdd", "ssd", "flash", "unknown"
inline std::string_view media_kind_name(MediaKind kind) { return surface_media_text(kind); }
std::optional<MediaKind> parse_media_kind(std::string_view name);

inline constexpr std::string_view kSurfaceEngineId = "media.surface";
inline constexpr uint32_t kSurfaceMinBlock = 512;
inline constexpr uint32_t kSurfaceMaxBlock = 16u * 1024 * 1024;
inline constexpr uint32_t kSurfaceDefaultBlock = 1024 * 1024;
inline constexpr uint32_t kSurfaceMaxSector = 64 * 1024;
inline constexpr uint64_t kSurfaceMaxReads = 0x800000;         // the stride is raised to keep to it
inline constexpr uint64_t kSurfaceMaxHeatmapCells = 1048576;
inline constexpr size_t kSurfaceMaxListed = 4096;              // unreadable ranges, slow regions
inline constexpr uint64_t kSurfaceProgressReports = 200;

struct SurfaceScanOptions {
  std::optional<uint64_t> stride;
  std::optional<std::chrono::seconds> time_limit;
  uint64_t heatmap_cells = 1024;
  double abort_error_rate = 0.05;
  uint64_t abort_min_reads = 64;
  double slow_factor = 10.0;
  uint64_t slow_floor_us = 2000;
  uint32_t block_size = kSurfaceDefaultBlock;
  uint32_t max_consecutive_errors = 8;
  uint32_t slow_region_min_blocks = 4;
  bool stop_on_abort = true;
  MediaKind media = MediaKind::Unknown;
  uint8_t retries = 0;
};

// Monotonic time since a fixed point.
using SurfaceClock = std::function<std::chrono::nanoseconds()>;

// A clock over the system's monotonic clock, counting from its creation; never goes back.
SurfaceClock elapsed_clock();

// Always returns a report: failed reads, cancellation and the time limit are recorded in it.
SurfaceReport run_surface_scan(const BlockSource& source, const SurfaceScanOptions& options, const SurfaceClock& clock,
                               ProgressSink& progress, const CancelFlag& cancel);

}  // namespace vl::diagnostics
