// Reports of surface-scan and imaging jobs, drive advice, job-history rows and selection
// items: the records that the job exports and the reports embed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl {

// Read-latency histogram of a surface scan: counts of test reads per latency class.
struct LatencyBuckets {
  uint64_t lt_5ms = 0;    // under 5 ms
  uint64_t lt_20ms = 0;   // 5 ms to under 20 ms
  uint64_t lt_50ms = 0;   // 20 to under 50 ms
  uint64_t lt_150ms = 0;  // 50 to under 150 ms
  uint64_t lt_500ms = 0;  // 150 to under 500 ms
  uint64_t ge_500ms = 0;  // 500 ms or more
  uint64_t error = 0;     // failed reads

  friend bool operator==(const LatencyBuckets&, const LatencyBuckets&) = default;
};

// An area that reads markedly slower than the rest of the device.
struct SlowRegion {
  uint64_t offset = 0;             // first test block of the area
  uint64_t length = 0;             // to the end of its last test block, capped at the source end
  uint64_t blocks = 0;             // test reads in the area
  uint64_t median_latency_us = 0;  // upper middle value for an even count
  double factor = 0;               // area median / whole-scan median; null in JSON when not finite

  friend bool operator==(const SlowRegion&, const SlowRegion&) = default;
};

struct UnreadableArea {
  uint64_t offset = 0;
  uint64_t length = 0;

  friend bool operator==(const UnreadableArea&, const UnreadableArea&) = default;
};

// Why the surface test advises stopping: "consecutive_errors", "error_rate".
enum class SurfaceAbort : uint8_t { ConsecutiveErrors, ErrorRate };

// Media kind used for the test: "hdd", "ssd", "flash", "unknown".
enum class SurfaceMedia : uint8_t { Hdd, Ssd, Flash, Unknown };

// Heat-map cell values: 0..5 latency classes, 6 a failed read, 255 no read in the cell.
inline constexpr uint8_t kHeatmapFailedRead = 6;
inline constexpr uint8_t kHeatmapNotRead = 255;

struct SurfaceReport {
  std::optional<SurfaceAbort> abort_reason;
  bool abort_recommended = false;
  uint32_t block_size = 0;
  uint64_t blocks_read = 0;
  uint64_t blocks_total = 0;
  LatencyBuckets buckets;
  uint64_t bytes_read = 0;
  bool cancelled = false;
  uint64_t elapsed_ms = 0;
  std::string engine_id;
  std::vector<uint8_t> heatmap;
  std::optional<uint64_t> max_latency_us;  // absent when no read was timed
  SurfaceMedia media = SurfaceMedia::Unknown;
  std::optional<uint64_t> median_latency_us;
  std::vector<std::string> notes;  // message keys
  std::optional<uint64_t> p99_latency_us;
  std::vector<std::string> recommendations;  // message keys
  std::vector<SlowRegion> slow_regions;
  uint64_t source_bytes = 0;
  std::string source_id;
  std::vector<SlowRegion> ssd_slow_read_regions;
  uint64_t stride = 0;  // every stride-th block is read
  bool time_limit_reached = false;
  std::vector<UnreadableArea> unreadable;
  uint64_t unreadable_blocks = 0;

  friend bool operator==(const SurfaceReport&, const SurfaceReport&) = default;
};

struct ImagingReport {
  std::string imagePath;
  std::string mapPath;
  uint64_t bytesTotal = 0;       // source length recorded in the map
  uint64_t bytesCopied = 0;      // finished in the map
  uint64_t bytesUnreadable = 0;  // failed or bad in the map
  uint64_t bytesReverse = 0;     // read in the backward pass over failed areas
  bool resumed = false;
  std::optional<std::string> sha256;  // 64 lower-case hex digits when computed

  friend bool operator==(const ImagingReport&, const ImagingReport&) = default;
};

// "info", "normal", "high", "critical"
enum class AdvicePriority : uint8_t { Info, Normal, High, Critical };

struct AdviceItem {
  std::string key;  // "advice." key
  AdvicePriority priority = AdvicePriority::Info;
  std::vector<std::string> reasons;

  friend bool operator==(const AdviceItem&, const AdviceItem&) = default;
};

// One row of the job-history export.
struct HistoryRow {
  uint64_t candidates_found = 0;
  std::optional<int64_t> duration_seconds;
  std::string error;  // empty when none
  std::optional<uint64_t> files_failed;
  std::optional<uint64_t> files_saved;
  std::optional<uint64_t> files_verified;
  std::string finished_at;  // date-time text, empty when none
  std::string job_id;
  std::string kind;
  std::string origin;      // "this_session" or "previous_session"
  std::string parent_job;  // empty when none
  std::string source;
  std::string started_at;  // date-time text, empty when none
  std::string state;
  uint64_t warnings = 0;

  friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};

// One chosen candidate of a selection file.
struct SelectionItem {
  std::string id;
  std::string name;
  std::optional<std::string> path;
  std::optional<uint64_t> size;
  std::string type;  // extension of the candidate's file kind

  friend bool operator==(const SelectionItem&, const SelectionItem&) = default;
};

std::string_view surface_abort_text(SurfaceAbort reason);
std::string_view surface_media_text(SurfaceMedia media);
std::string_view advice_priority_text(AdvicePriority priority);

}  // namespace vl
