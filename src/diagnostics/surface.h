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
#include "domain/json/writer.h"
#include "domain/scan.h"

namespace vl::diagnostics {

// What the caller says it is testing.
enum class MediaKind : uint8_t { Hdd = 0, Ssd = 1, Flash = 2, Unknown = 3 };

// "hdd", "ssd", "flash", "unknown"
std::string_view media_kind_name(MediaKind kind);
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

struct LatencyBuckets {
  uint64_t lt_5ms = 0;
  uint64_t lt_20ms = 0;
  uint64_t lt_50ms = 0;
  uint64_t lt_150ms = 0;
  uint64_t lt_500ms = 0;
  uint64_t ge_500ms = 0;
  uint64_t error = 0;
  friend bool operator==(const LatencyBuckets&, const LatencyBuckets&) = default;
};

struct UnreadableRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  friend bool operator==(const UnreadableRange&, const UnreadableRange&) = default;
};

struct SlowRegion {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t blocks = 0;
  uint64_t median_latency_us = 0;
  double factor = 0;
};

enum class SurfaceAbort : uint8_t { ConsecutiveErrors, ErrorRate };
// "consecutive_errors", "error_rate"
std::string_view surface_abort_name(SurfaceAbort reason);

inline constexpr uint8_t kHeatError = 6;
inline constexpr uint8_t kHeatNone = 255;

struct SurfaceReport {
  std::string engine_id = std::string(kSurfaceEngineId);
  std::string source_id;
  MediaKind media = MediaKind::Unknown;
  uint64_t source_bytes = 0;
  uint64_t block_size = 0;
  uint64_t blocks_total = 0;
  uint64_t stride = 1;
  uint64_t blocks_read = 0;
  uint64_t bytes_read = 0;
  LatencyBuckets buckets;
  uint64_t unreadable_blocks = 0;
  std::vector<UnreadableRange> unreadable;
  std::vector<uint8_t> heatmap;
  std::optional<uint64_t> median_latency_us;
  std::optional<uint64_t> p99_latency_us;
  std::optional<uint64_t> max_latency_us;
  std::vector<SlowRegion> slow_regions;
  std::vector<SlowRegion> ssd_slow_read_regions;
  bool abort_recommended = false;
  std::optional<SurfaceAbort> abort_reason;
  bool cancelled = false;
  bool time_limit_reached = false;
  uint64_t elapsed_ms = 0;
  std::vector<std::string> recommendations;
  std::vector<std::string> notes;
};

// Monotonic time since a fixed point.
using SurfaceClock = std::function<std::chrono::nanoseconds()>;

// A clock over the system's monotonic clock, counting from its creation; never goes back.
SurfaceClock elapsed_clock();

// Always returns a report: failed reads, cancellation and the time limit are recorded in it.
SurfaceReport run_surface_scan(const BlockSource& source, const SurfaceScanOptions& options, const SurfaceClock& clock,
                               ProgressSink& progress, const CancelFlag& cancel);

void write_surface_report(json::Writer& w, const SurfaceReport& report);

}  // namespace vl::diagnostics
