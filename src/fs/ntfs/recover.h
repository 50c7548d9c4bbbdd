// Volumes whose boot sector is gone: the backup boot sector at the volume's end, and the
// geometry rebuilt from the $MFT's own FILE records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "domain/block_source.h"
#include "domain/scan.h"
#include "fs/driver.h"
#include "fs/ntfs/boot.h"
#include "fs/ntfs/record.h"

namespace vl::fs::ntfs {

// How far back from a volume's end the backward search for the backup looks.
inline constexpr uint64_t kBackupSearchSpan = uint64_t{4} << 30;
inline constexpr uint64_t kSearchWindow = 1 << 20;
// How far from a volume's start the boot-less search looks for the $MFT.
inline constexpr uint64_t kBootlessSearchLimit = 0x4000000000ull;

struct BackupBootSector {
  uint64_t position = 0;
  NtfsBootSector boot;
};

struct BootlessLocation {
  NtfsBootSector boot;
  uint64_t found_at = 0;
  bool found_in_mirror = false;
};

using SearchProgress = std::function<void(uint64_t done, uint64_t total)>;

// A boot sector in [offset, min(source len, offset + length)) that describes a volume
// starting at offset and ending exactly where the sector lies.
std::optional<BackupBootSector> find_backup_boot_sector(const BlockSource& source, uint64_t offset, uint64_t length,
                                                        const CancelFlag* cancel);

// The backup of the volume in range: searched first at the volume's own end when the
// range's length is known (a partition or gap), then near the end of the source.
std::optional<BackupBootSector> find_volume_backup_boot(const BlockSource& source, const VolumeRange& range,
                                                        const CancelFlag* cancel);

std::optional<ParsedFileRecord> probe_file_record_at(const BlockSource& source, uint64_t position, uint32_t record_size,
                                                     uint64_t total_clusters);

std::optional<BootlessLocation> locate_mft_by_scan(const BlockSource& source, uint64_t offset, uint64_t length,
                                                   const CancelFlag& cancel, const SearchProgress& progress);

// The NTFS probe, then the backup boot sector of the range.
ProbeOutcome probe_ntfs_with_backup(const BlockSource& source, const VolumeRange& range);

// Finds the $MFT without any boot sector and walks it.
[[nodiscard]]
Result<ScanSummary> open_ntfs_without_boot(const BlockSource& source, uint64_t offset, uint64_t length,
                                           const ScanOptions& options, ProgressSink& progress,
                                           const CancelFlag& cancel, const CandidateSink& sink);

}  // namespace vl::fs::ntfs
