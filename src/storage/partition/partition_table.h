// Partition maps (MBR with its extended chain, GPT) of a whole-disk source, and the search
// for lost volumes in given byte ranges of a source. Everything here only reads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/block_source.h"
#include "domain/error.h"
#include "domain/filesystem_kind.h"
#include "platform/executor.h"

namespace vl::storage {

struct PartitionEntry {
  std::string scheme;  // "GPT", "MBR" or "MBR-logical"
  std::string type_id;
  std::optional<std::string> name;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t index = 0;
  bool bootable = false;

  friend bool operator==(const PartitionEntry&, const PartitionEntry&) = default;
};

struct LostPartition {
  uint64_t offset = 0;
  FilesystemKind kind = FilesystemKind::Unknown;
  std::optional<uint64_t> size;

  friend bool operator==(const LostPartition&, const LostPartition&) = default;
};

inline constexpr uint32_t kMaxGptEntries = 1024;
inline constexpr uint32_t kMaxExtendedChainLinks = 128;
inline constexpr uint32_t kMinGptHeaderSize = 92;
inline constexpr uint32_t kMaxGptHeaderSize = 512;
inline constexpr uint32_t kMinGptEntrySize = 128;
inline constexpr uint32_t kMaxGptEntrySize = 4096;
// The sector size tried when a protective MBR has no GPT header at 512 bytes.
inline constexpr uint32_t kLargeSectorSize = 4096;

// max(source sector size, 512)
uint64_t partition_sector_unit(const BlockSource& source);

// The partition map; empty for a volume (a boot sector at sector 0), a source without a
// boot signature or one shorter than two sectors. Fails only when sector 0, or the GPT
// header behind a protective entry, cannot be read.
[[nodiscard]] Result<std::vector<PartitionEntry>> read_disk_partitions(const BlockSource& source);

// GPT at sector unit s: an error (header unreadable), nullopt (no usable table), or entries.
// A damaged primary header is replaced by the backup header in the last sector.
[[nodiscard]] Result<std::optional<std::vector<PartitionEntry>>> read_gpt(const BlockSource& source, uint64_t s);

// Primary entries in order, with the logical partitions of each extended chain in place.
std::vector<PartitionEntry> read_mbr(const BlockSource& source, const std::array<uint8_t, 512>& sector0,
                                     uint64_t s);

std::optional<PartitionEntry> make_partition_entry(const BlockSource& source, uint32_t index,
                                                   std::string scheme, uint64_t first_unit,
                                                   uint64_t unit_count, uint64_t s, std::string type_id,
                                                   std::optional<std::string> name, bool bootable);

// GUID bytes in the usual text form, upper case (mixed-endian first three groups).
std::string gpt_guid_text(const uint8_t* guid16);

using SearchProgress = std::function<void(uint64_t done, uint64_t total)>;

inline constexpr uint64_t kLostSearchCoarseStep = 2048;   // 1 MiB alignment on 512-byte sectors
inline constexpr uint64_t kLostSearchCylinderStep = 63;   // the old cylinder alignment
inline constexpr size_t kMaxLostFinds = 4096;
inline constexpr uint64_t kLostSearchProgressEvery = 4096;
inline constexpr uint64_t kLostSearchCancelEvery = 65536;
// The normal search asks the source for this many probes together, several such reads at once.
inline constexpr size_t kLostSearchBatch = 128;
// With gathered reads, neighbouring probes come in one read of at most this many bytes, when
// no gap between two of them exceeds the second constant.
inline constexpr uint64_t kLostSearchGatherSpan = 1 << 20;
inline constexpr uint64_t kLostSearchGatherGap = 64 << 10;

// Finds volume starts in the byte ranges [start, end); sorted by offset. Fails only with
// "operation cancelled". The reads are shared out among blocking tasks of `executor`.
// gather_reads: the normal search reads neighbouring probes as one piece, many times fewer
// requests for some twenty times the bytes; for a bounded search on a medium of unknown speed
// (the safety check), not for whole disks.
[[nodiscard]]
Result<std::vector<LostPartition>> find_lost_partitions(const BlockSource& source, bool deep,
                                                        const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                                                        const CancelFlag& cancel,
                                                        const SearchProgress& progress,
                                                        bool gather_reads, platform::Executor& executor);

// 512 bytes read at volume start + 1,024.
std::optional<std::pair<FilesystemKind, uint64_t>> probe_ext_superblock(const uint8_t* block512);
// 512 bytes read at volume start + 1,024; the volume's size when it is an HFS+/HFSX header
// or an HFS wrapper around one.
std::optional<uint64_t> probe_hfs_volume_header(const uint8_t* block512);

// The boot-sector kinds of the search: ReFS, exFAT, NTFS and FAT with their stated sizes.
std::optional<LostPartition> classify_boot_sector(const uint8_t* sector512, uint64_t offset);

}  // namespace vl::storage
