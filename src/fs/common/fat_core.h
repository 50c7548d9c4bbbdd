// The core that the FAT (12/16/32) and exFAT drivers share. Each driver keeps only what
// differs: its boot sector, its directory entries and how it learns whether a cluster is in
// use (the file allocation table for FAT, the allocation bitmap for exFAT). Shared here:
// cluster runs and their byte offsets, the bounded walk of a cluster chain with loop
// detection, the survey of an assumed contiguous range and the plan that skips clusters in
// use, the sector sweep of the layout rebuilds and the cluster sweep of the deep scans.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "domain/block_source.h"
#include "domain/bytes.h"
#include "domain/records.h"
#include "domain/scan.h"
#include "domain/seeded_hash.h"
#include "fs/common/plan_registry.h"
#include "fs/common/scan_context.h"
#include "fs/volume_reader.h"

namespace vl::fs {

// Bounds shared by both variants.
inline constexpr size_t kMaxChainRuns = 1'048'576;
inline constexpr size_t kMaxVisitedChainClusters = 1'048'576;
inline constexpr uint64_t kCancelPollClusters = 65'536;
inline constexpr uint64_t kSkipPlanSlack = 4'194'304;
inline constexpr uint64_t kSkipPlanBudget = 268'435'456;
inline constexpr size_t kPendingBatch = 1'024;
inline constexpr size_t kMaxTrackedClusters = 4'194'304;
inline constexpr uint64_t kSweepChunkBytes = 1024 * 1024;
inline constexpr uint64_t kMaxDirectories = 1'000'000;

using ClusterRuns = std::vector<std::pair<uint32_t, uint32_t>>;  // (first cluster, count)

// Appends a cluster, extending the last run when it follows it directly. False when a new
// run is needed and max_runs exist already.
bool append_cluster(ClusterRuns& runs, uint32_t cluster, size_t max_runs);

// Where the clusters of a volume lie: cluster 2 starts data_start bytes into the volume.
struct ClusterGeometry {
  uint64_t partition_offset = 0;
  uint64_t data_start = 0;
  uint64_t cluster_size = 0;
  uint64_t cluster_count = 0;

  bool valid(uint64_t c) const { return c >= 2 && c < cluster_count + 2; }
  // Absolute byte offset of a cluster, or nothing for a cluster outside the data area or
  // an offset that overflows.
  std::optional<uint64_t> offset(uint64_t c) const;
};

// The extents of cluster runs covering at most size bytes; stops at the first run that
// lies outside the data area. Adjacent runs are merged.
std::vector<Extent> cluster_extents(const ClusterGeometry& geometry, const ClusterRuns& runs, uint64_t size);

// One link of a chain as the variant's table gives it.
enum class LinkKind : uint8_t { Next, EndOfChain, Broken, Unreadable };
struct ChainLink {
  LinkKind kind = LinkKind::Unreadable;
  uint32_t next = 0;  // for Next
};

// Why a chain walk ended.
enum class ChainEnd : uint8_t { Complete, Cancelled, Cycle, TooFragmented, Unreadable, EndedEarly, Broken };

struct ChainWalk {
  ClusterRuns runs;
  ChainEnd end = ChainEnd::Complete;
  bool longer = false;  // complete, and the chain goes on past the clusters needed
};

// The warning code of an end other than Complete and Cancelled; nothing for those two.
const char* chain_end_code(ChainEnd end);

// Follows a chain for `needed` clusters from `first`. next(c) reads the link of cluster c.
// With read_last the link of the last needed cluster is read too (an end of chain there
// completes the walk; a further link completes it and marks it longer). Cycles are found
// over the first kMaxVisitedChainClusters clusters; runs are capped by kMaxChainRuns.
template <typename Next>
ChainWalk walk_cluster_chain(uint32_t first, uint64_t needed, const CancelFlag& cancel, bool read_last, Next&& next) {
  ChainWalk w;
  std::unordered_set<uint64_t, SeededHash> visited;
  uint32_t c = first;
  for (uint64_t j = 0; j < needed; ++j) {
    if (j % kCancelPollClusters == 0 && cancel.is_cancelled()) {
      w.end = ChainEnd::Cancelled;
      break;
    }
    if (visited.size() < kMaxVisitedChainClusters && !visited.insert(c).second) {
      w.end = ChainEnd::Cycle;
      break;
    }
    if (!append_cluster(w.runs, c, kMaxChainRuns)) {
      w.end = ChainEnd::TooFragmented;
      break;
    }
    const bool last = j + 1 == needed;
    if (last && !read_last) break;
    const ChainLink e = next(c);
    if (e.kind == LinkKind::Unreadable) {
      w.end = ChainEnd::Unreadable;
      break;
    }
    if (last) {
      if (e.kind == LinkKind::Next) w.longer = true;
      else if (e.kind != LinkKind::EndOfChain) w.end = ChainEnd::Broken;
      break;
    }
    if (e.kind == LinkKind::Next) {
      c = e.next;
      continue;
    }
    w.end = e.kind == LinkKind::EndOfChain ? ChainEnd::EndedEarly : ChainEnd::Broken;
    break;
  }
  return w;
}

// Whether a cluster is free for a deleted file's data, as the variant's allocation record
// and the directory clusters found by the walk say.
enum class ClusterUse : uint8_t { Free, Allocated, DirectoryData, Unknown };

struct RangeSurvey {
  bool unknown = false;      // a cluster's use could not be learned, or the scan was cancelled
  bool allocated = false;    // some cluster is in use
  bool directory = false;    // some free cluster holds walked directory data
  bool first_taken = false;  // the first cluster is allocated or directory data
};

// Surveys the `count` clusters from `first` that a deleted file is assumed to occupy.
template <typename Use>
RangeSurvey survey_clusters(uint64_t first, uint64_t count, const CancelFlag& cancel, Use&& use) {
  RangeSurvey r;
  for (uint64_t i = 0; i < count; ++i) {
    if (i % kCancelPollClusters == 0 && cancel.is_cancelled()) {
      r.unknown = true;
      return r;
    }
    const ClusterUse u = use(first + i);
    if (u == ClusterUse::Unknown) {
      r.unknown = true;
      return r;
    }
    const bool a = u == ClusterUse::Allocated;
    const bool d = u == ClusterUse::DirectoryData;
    if (i == 0) r.first_taken = a || d;
    r.allocated = r.allocated || a;
    r.directory = r.directory || d;
  }
  return r;
}

// The plan that passes over clusters in use: the first `count` free clusters from `first`,
// looking at no more than count + kSkipPlanSlack clusters and drawing on the scan's budget.
// Nothing when the plan cannot be made.
template <typename Use>
std::optional<ClusterRuns> skip_plan(uint64_t first, uint64_t count, const ClusterGeometry& geometry,
                                     uint64_t& budget, const CancelFlag& cancel, Use&& use) {
  ClusterRuns skip;
  uint64_t taken = 0;
  uint64_t examined = 0;
  const uint64_t max_examined = sat_add(count, kSkipPlanSlack);
  for (uint64_t c = first; taken < count; ++c) {
    if (examined >= max_examined || !geometry.valid(c) || budget == 0 ||
        (examined % kCancelPollClusters == 0 && cancel.is_cancelled())) {
      return std::nullopt;
    }
    ++examined;
    --budget;
    const ClusterUse u = use(c);
    if (u == ClusterUse::Unknown) return std::nullopt;
    if (u == ClusterUse::Free) {
      if (!append_cluster(skip, static_cast<uint32_t>(c), kMaxChainRuns)) return std::nullopt;
      ++taken;
    }
  }
  return skip;
}

// Reads [from, to) of the volume at base in chunks of whole sectors and calls
// f(offset, sector bytes) for each sector; f returns false to stop. Unreadable chunks are
// passed over. For rebuilding a layout whose boot sectors are lost.
template <typename F>
void for_each_sector(const BlockSource& src, uint64_t base, uint64_t from, uint64_t to, uint64_t sector, F&& f) {
  std::vector<uint8_t> buf;
  for (uint64_t pos = from; pos + sector <= to;) {
    const uint64_t n = std::min<uint64_t>(kSweepChunkBytes, (to - pos) / sector * sector);
    buf.resize(static_cast<size_t>(n));
    if (read_exact_at(src, base + pos, buf)) {
      for (uint64_t at = 0; at + sector <= n; at += sector) {
        if (!f(pos + at, std::span<const uint8_t>(buf).subspan(static_cast<size_t>(at), static_cast<size_t>(sector)))) {
          return;
        }
      }
    }
    pos += n;
  }
}

// The deep scan's pass over the data area: clusters [first, end) are read in chunks of
// about kSweepChunkBytes, within the scan's byte cap and time limit, and handed to the
// variant one at a time.
struct ClusterSweep {
  ClusterGeometry geometry;
  uint64_t first = 2;
  uint64_t end = 2;  // exclusive
  uint64_t scan_cap = UINT64_MAX;
  std::chrono::nanoseconds time_limit{};
};

// The variant's part of a sweep:
//   uint64_t extra(uint64_t chunk_end)  bytes to read past a chunk (an entry that crosses
//                                        into the next cluster), already cut to the source;
//   bool examine(std::span<const uint8_t> buf, uint64_t index, uint64_t cluster)
//                                        looks at the cluster at buf[index * cluster size];
//                                        false: a cap was reached and the sweep ends;
//   void unreadable()                    a chunk could not be read;
//   void progress()                      a progress report.
// The sweep ends at a stop (cancel, unstable reader), the byte cap, the time limit, the
// end of the source (a truncated volume), or a cap reached in examine.
template <typename Hooks>
void sweep_clusters(VolumeScanContext& ctx, VolumeReader& reader, const ClusterSweep& s, Hooks& hooks) {
  const uint64_t cs = s.geometry.cluster_size;
  const uint64_t chunk = std::max<uint64_t>(1, kSweepChunkBytes / cs);
  uint64_t scanned = 0;
  std::vector<uint8_t> buf;
  for (uint64_t k = s.first; k < s.end;) {
    if (ctx.check_stop(reader)) return;
    if (scanned >= s.scan_cap) {
      ctx.warn("deep_scan_scan_cap_reached");
      return;
    }
    if (std::chrono::steady_clock::now() - ctx.start >= s.time_limit) {
      ctx.warn("deep_scan_time_limit_reached");
      return;
    }
    uint64_t n = std::min({std::max<uint64_t>(1, (s.scan_cap - scanned) / cs), s.end - k, chunk});
    auto at = s.geometry.offset(k);
    if (!at) return;
    // The data area ends where the source ends: clusters beyond it are not read.
    const uint64_t in_source = reader.available(*at, n * cs) / cs;
    if (in_source < n) {
      reader.truncated = true;
      ctx.warn("volume_truncated");
      if (in_source == 0) return;
      n = in_source;
    }
    scanned = sat_add(scanned, n * cs);
    const uint64_t extra = hooks.extra(*at + n * cs);
    buf.resize(static_cast<size_t>(n * cs + extra));
    bool ok = reader.read(*at, buf);
    if (!ok && extra > 0) {
      buf.resize(static_cast<size_t>(n * cs));
      ok = reader.read(*at, buf);
    }
    if (!ok) {
      ctx.warn("deep_scan_unreadable_region");
      hooks.unreadable();
      k += n;
      continue;
    }
    for (uint64_t i = 0; i < n; ++i) {
      if (!hooks.examine(std::span<const uint8_t>(buf), i, k + i)) {
        ctx.warn("deep_scan_directory_cap_reached");
        hooks.progress();
        return;
      }
    }
    hooks.progress();
    k += n;
  }
}

// The bounds of a deep scan for lost directories; the variants differ in how many
// directory clusters they collect at most.
template <uint64_t DirectoryCap>
struct DeepScanBounds {
  uint64_t scan_cap = UINT64_MAX;
  uint64_t directory_cap = DirectoryCap;
  uint64_t entry_cap = 20'000'000;
  std::chrono::nanoseconds time_limit = std::chrono::seconds(21'600);
};

// The name of a deep scan's next lost directory: "lost_dir_1", "lost_dir_2", ...
inline std::string next_lost_dir_name(uint32_t& counter) {
  std::string name("lost_dir_");
  name += std::to_string(++counter);
  return name;
}

// What a FAT or exFAT scan keeps besides its variant's own structures: the directory
// clusters the walk found, the directories it entered, and the deleted files waiting for
// their plans (Pending) with the registry that marks collisions between plans.
template <typename Pending>
struct ClusterScanState : VolumeScanContext {
  using VolumeScanContext::VolumeScanContext;

  std::unordered_set<uint64_t, SeededHash> directory_clusters;
  std::unordered_set<uint64_t, SeededHash> visited_directories;
  std::vector<Pending> pending;
  PlanRegistry registry;
  uint64_t skip_plan_budget = kSkipPlanBudget;
  uint64_t entries_examined = 0;
  bool reconstructed = false;  // the layout was rebuilt without a boot sector

  void add_directory_cluster(uint32_t c) {
    if (directory_clusters.size() < kMaxTrackedClusters) directory_clusters.insert(c);
  }
  bool in_directory_clusters(uint64_t c) const { return directory_clusters.count(c) != 0; }
  bool at_candidate_limit() const {
    return options.max_candidates && pending.size() + candidates_emitted >= *options.max_candidates;
  }
  // Queues a deleted file; true when the batch is full and is to be flushed.
  [[nodiscard]] bool queue_deleted(Pending p) {
    const bool full = pending.size() >= kPendingBatch - 1;
    pending.push_back(std::move(p));
    return full;
  }

  // Whether the directory walk enters the directory that starts at first_cluster: not
  // after a stop (Stop), not past kMaxDirectories (Stop, with its warning), and each
  // directory once only (Skip, with its warning, for a subdirectory that leads back).
  enum class Enter : uint8_t { Yes, Skip, Stop };
  [[nodiscard]] Enter enter_directory(const VolumeReader& reader, uint64_t first_cluster) {
    if (check_stop(reader)) return Enter::Stop;
    if (visited_directories.size() > kMaxDirectories - 1) {
      warn("max_directories_reached");
      return Enter::Stop;
    }
    if (!visited_directories.insert(first_cluster).second) {
      warn("directory_loop_skipped");
      return Enter::Skip;
    }
    return Enter::Yes;
  }

  // The phases after the directory walk: the deleted files still waiting, the deep scan
  // for lost directories where it is wanted (a rebuilt layout, a deep scan asked for, or
  // lost directories to be expected: a root that held nothing, a deleted directory whose
  // rest could not be followed), then the summary and a last progress report.
  template <typename Flush, typename Deep, typename Progress>
  void finish_scan(VolumeReader& reader, bool lost_expected, Flush&& flush, Deep&& deep, Progress&& report) {
    flush();
    const bool want_deep = reconstructed || options.mode == ScanMode::DeepSignature || lost_expected;
    if (!stopped && want_deep && !check_stop(reader)) {
      deep();
      flush();
    }
    finish(reader);
    report();
  }

  // Plans the waiting batch (plan(Pending&) gives each its RecoveryPlan), marks collisions
  // through the registry and hands each on with finish(index, Pending&, const RecoveryPlan&,
  // const PlanFlags&). A cancel ends it with the scan's cancelled and stopped flags.
  template <typename Plan, typename Finish>
  void flush_deleted(Plan&& plan, Finish&& finish) {
    if (pending.empty()) return;
    std::vector<Pending> batch;
    batch.swap(pending);
    std::vector<RecoveryPlan> plans;
    plans.reserve(batch.size());
    for (Pending& p : batch) {
      if (cancelled_now()) return;
      plans.push_back(plan(p));
    }
    const auto flags = register_deleted_plans(registry, plans);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (cancelled_now()) return;
      finish(i, batch[i], plans[i], flags[i]);
    }
  }

 private:
  bool cancelled_now() {
    if (!cancel.is_cancelled()) return false;
    summary.cancelled = true;
    stopped = true;
    return true;
  }
};

}  // namespace vl::fs
