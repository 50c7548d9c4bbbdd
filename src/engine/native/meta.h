// "native.meta": finds files through file-system metadata. Locates the volumes of a source
// (partition table, lost partitions in the gaps, an optical volume at offset 0, or the
// whole source), lets the first driver that recognises a volume list it, and streams every
// candidate marked with its volume.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine/engine.h"
#include "fs/driver.h"

namespace vl::engine::native {

inline constexpr std::string_view kMetaEngineId = "native.meta";
inline constexpr std::string_view kNoDataLocation = "no data location known for this candidate";
inline constexpr std::string_view kNoFilesystemCarvingOnly = "no_filesystem_found_carving_only";
inline constexpr std::string_view kMaxCandidatesReached = "max_candidates_reached";
// Probes read the first 256 MiB for lost partitions.
inline constexpr uint64_t kProbeSearchSpan = 0x10000000;
// How long a probe may look for lost partitions, and its note when it stopped there.
inline constexpr int kProbeSearchSeconds = 4;
inline constexpr std::string_view kProbeSearchTimeLimited = "probe_search_time_limited";

// One place where a volume may start.
struct VolumeRange {
  uint64_t offset = 0;
  bool in_table = false;
  bool lost = false;
  std::optional<uint64_t> length;  // from the table entry or the lost volume's own size

  friend bool operator==(const VolumeRange&, const VolumeRange&) = default;
};

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
};

// The drivers in registry order (ntfs, exfat, fat, ext, hfsplus, optical).
EnginePtr make_meta_engine(std::vector<fs::FileSystemDriverPtr> drivers);
// With the drivers of the fs registry.
EnginePtr make_meta_engine();

// True when the candidate, or one of its sources, comes from an optical volume.
bool is_optical_candidate(const RecoveryCandidate& candidate);

// The copy of the native engines' recover: extent parts past the source's end become counted
// zeros; tolerant copies (optical media) also zero-fill and count unreadable blocks.
[[nodiscard]]
Result<RecoverCopy> copy_within_source(const BlockSource& source, const RecoveryCandidate& candidate, ByteWriter& out,
                                       const CancelFlag& cancel, bool tolerant);

// Lost-partition search ranges of a non-deep run: the gaps between sorted partitions.
std::vector<ByteRange> partition_gaps(std::vector<storage::PartitionEntry> entries, uint64_t source_len);

}  // namespace vl::engine::native
