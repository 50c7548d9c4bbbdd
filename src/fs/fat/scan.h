// The FAT scan: state, the directory-tree walk, candidates and recovery plans of deleted
// files, the deep scan for lost directories, and the summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/records.h"
#include "domain/scan.h"
#include "domain/seeded_hash.h"
#include "fs/common/fat_core.h"
#include "fs/common/plan_registry.h"
#include "fs/common/scan_context.h"
#include "fs/driver.h"
#include "fs/fat/bpb.h"
#include "fs/fat/dirent.h"
#include "fs/fat/table.h"

namespace vl::fs::fat {

inline constexpr std::string_view kEngineTag = "native.fat";

using DeepScanLimits = DeepScanBounds<500'000>;

// Bounds of the walk; those of chains, plans and tracked sets are shared (fs/common/fat_core.h).
inline constexpr uint64_t kMaxEntriesExamined = 50'000'000;
inline constexpr uint32_t kMaxDirectoryDepth = 64;
inline constexpr uint64_t kMaxDirectoryBytes = 2ull * 1024 * 1024;
inline constexpr size_t kMaxDirectorySlots = 65'536;
inline constexpr uint32_t kMaxDeletedDirectoryClusters = 256;

struct FatDirectoryItem {
  std::string path;
  uint32_t first_cluster = 0;  // 0: the fixed FAT12/16 root
  uint32_t depth = 0;
  bool in_deleted_tree = false;
};

struct PendingPlan {
  RecoveryCandidate candidate;
  uint32_t first = 0;
  uint32_t count = 0;
};

struct FatScanState : ClusterScanState<PendingPlan> {
  FatScanState(const BlockSource& src, const FatLayout& l, uint64_t offset, const ScanOptions& o, ProgressSink& p,
               const CancelFlag& c, const CandidateSink& s, DeepScanLimits lim, std::vector<uint64_t> copies)
      : ClusterScanState(kEngineTag, o, p, c, s), source(src), layout(l), partition_offset(offset),
        reader(src, o.max_consecutive_read_errors), table(std::move(copies), l), limits(lim) {}

  const BlockSource& source;
  FatLayout layout;
  uint64_t partition_offset;
  bool geometry_uncertain = false;  // the boot sector may place files wrongly: nothing is High
  FatReader reader;
  FatTable table;
  DeepScanLimits limits;

  std::unordered_map<uint64_t, std::string, SeededHash> directory_paths;
  std::unordered_set<uint64_t, SeededHash> known_files;  // (first cluster << 32) | size
  uint64_t root_entries = 0;
  bool depth_warned = false;
  // A deleted directory went on past the clusters that could be read as its own (its next
  // cluster lies elsewhere and the FAT no longer names it): the rest is left to the search
  // for lost directory clusters.
  bool deleted_directory_cut = false;

  bool check_stop() { return VolumeScanContext::check_stop(reader); }
};

void report_fat_progress(FatScanState& st);

// One file to offer (walk or deep scan).
struct FileOffer {
  uint32_t directory_cluster = 0;
  uint64_t slot = 0;
  FatDirEntry entry;
  std::string name;
  std::string path;
  FileKind kind = FileKind::Unknown;
  bool deleted = false;
  bool entry_deleted = false;
  bool lfn_used = false;
  bool from_lost_directory = false;
  bool lost_by_quick_format = false;  // the lost directory's tree was dropped from the root itself
};

// Builds the candidate (live: with its chain; deleted: queued for its plan) and hands it on.
void offer_fat_file(FatScanState& st, const FileOffer& offer);
void flush_fat_plans(FatScanState& st);
void deep_scan_fat(FatScanState& st);

// Parses the entries of one directory's data up to the first end entry (at most
// max_slots), with long names; on_entry gets every usable short entry. The poll runs
// before each slot and may stop the parse by returning false.
template <typename Poll, typename OnEntry>
void parse_directory_entries(std::span<const uint8_t> data, size_t max_slots, Poll&& poll, OnEntry&& on_entry) {
  LfnAccumulator acc;
  const size_t slots = std::min(data.size() / kDirEntrySize, max_slots);
  for (size_t slot = 0; slot < slots; ++slot) {
    if (!poll()) return;
    const auto raw = data.subspan(slot * kDirEntrySize, kDirEntrySize);
    if (raw[0] == 0x00) return;
    if (is_lfn_entry(raw)) {
      push_lfn_part(acc, LfnPart::decode(raw));
      continue;
    }
    if (!is_usable_short_entry(raw)) {
      acc.clear();
      continue;
    }
    ParsedEntry p;
    p.slot = slot;
    p.entry = FatDirEntry::decode(raw);
    p.entry_deleted = p.entry.is_deleted();
    auto lfn = p.entry_deleted ? finish_lfn_for_deleted(acc, p.entry) : match_live_lfn(acc, p.entry);
    p.lfn_used = lfn.has_value();
    p.name = lfn ? std::move(*lfn) : format_short_name(p.entry, p.entry_deleted);
    on_entry(p);
  }
}

std::optional<FatLayout> reconstruct_fat_layout(const BlockSource& source, uint64_t partition_offset, uint64_t avail);

[[nodiscard]]
Result<ScanSummary> scan_fat_volume(const BlockSource& source, uint64_t partition_offset, const ScanOptions& options,
                                    ProgressSink& progress, const CancelFlag& cancel, const CandidateSink& sink,
                                    const DeepScanLimits& limits);

}  // namespace vl::fs::fat
