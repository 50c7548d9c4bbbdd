// The exFAT scan: state, the directory-tree walk, candidates and recovery plans of deleted
// files, the deep scan for lost directories, and the summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "domain/records.h"
#include "domain/scan.h"
#include "domain/seeded_hash.h"
#include "fs/common/fat_core.h"
#include "fs/common/plan_registry.h"
#include "fs/common/scan_context.h"
#include "fs/driver.h"
#include "fs/exfat/boot.h"
#include "fs/exfat/chain.h"
#include "fs/exfat/entryset.h"
#include "storage/cached.h"

namespace vl::fs::exfat {

inline constexpr std::string_view kEngineTag = "native.exfat";

using DeepScanLimits = DeepScanBounds<1'000'000>;

inline constexpr uint64_t kMaxEntriesExamined = 50'000'000;
inline constexpr uint32_t kMaxDirectoryDepth = 64;
inline constexpr uint64_t kMaxDirectoryBytes = 8ull * 1024 * 1024;

struct PendingEntry {
  ExfatEntrySet set;
  std::string path;
  uint64_t slot = 0;
  uint32_t directory_cluster = 0;
  bool queue_as_deleted = false;
  bool from_lost_directory = false;
  bool lost_by_quick_format = false;  // the root held nothing, as a format leaves it
  FileKind kind = FileKind::Unknown;
};

struct ExfatScanState : ClusterScanState<PendingEntry> {
  ExfatScanState(const BlockSource& src, const ExfatLayout& l, uint64_t offset, const ScanOptions& o,
                 ProgressSink& p, const CancelFlag& c, const CandidateSink& s, DeepScanLimits lim, uint64_t fat_start)
      : ClusterScanState(kEngineTag, o, p, c, s), source(src), layout(l), partition_offset(offset), uncached(src),
        reader(uncached, o.max_consecutive_read_errors),
        fat({{fat_start, uint64_t{l.fat_length} * l.bytes_per_sector}}), limits(lim) {}

  const BlockSource& source;
  ExfatLayout layout;
  uint64_t partition_offset;
  // The walk reads scattered directory clusters, FAT and bitmap pages and file heads: each
  // read fetches only its own sectors, not a whole cache block around them.
  storage::UncachedView uncached;
  VolumeReader reader;
  LazyFile fat;
  std::unique_ptr<LazyFile> bitmap;
  DeepScanLimits limits;

  struct FileKeyHash {
    size_t operator()(const std::pair<uint32_t, uint64_t>& k) const {
      return SeededHash{}(k.second * 0x9E3779B97F4A7C15ULL ^ k.first);
    }
  };
  std::unordered_set<std::pair<uint32_t, uint64_t>, FileKeyHash> known_files;
  uint64_t root_sets = 0;
  // A deleted directory went on past the bytes that could be read as its own (no end entry:
  // it was shrunk or its chain freed); the rest is left to the search for lost entry sets.
  bool deleted_directory_cut = false;

  bool check_stop() { return VolumeScanContext::check_stop(reader); }
  // False when the file was known already.
  bool add_known_file(uint32_t first, uint64_t length) {
    if (known_files.size() >= kMaxTrackedClusters) return known_files.count({first, length}) == 0;
    return known_files.insert({first, length}).second;
  }
};

void report_exfat_progress(ExfatScanState& st);
void emit_or_queue_entry(ExfatScanState& st, PendingEntry entry);
void flush_deleted_entries(ExfatScanState& st);
void deep_scan_exfat(ExfatScanState& st);

std::optional<ExfatLayout> reconstruct_exfat_layout(const BlockSource& source, uint64_t partition_offset,
                                                    uint64_t available);

[[nodiscard]]
Result<ScanSummary> scan_exfat_volume(const BlockSource& source, uint64_t partition_offset, const ScanOptions& options,
                                      ProgressSink& progress, const CancelFlag& cancel, const CandidateSink& sink,
                                      const DeepScanLimits& limits);

}  // namespace vl::fs::exfat
