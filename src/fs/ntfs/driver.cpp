/*
 * Recognises an NTFS volume and starts its scan. Both entries read and parse the boot sector at
 * the volume's offset; the probe stops at a description, while the scan needs a volume that opens
 * before it hands over to walk_mft. The scan falls back from the primary boot sector to the backup
 * and, if the primary does not parse, to a search for the $MFT. Each fallback records its warning
 * in the summary before the summary is moved into the walk.
 */
#include "fs/ntfs/driver.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "fs/ntfs/boot.h"
#include "fs/ntfs/bytes.h"
#include "fs/ntfs/candidates.h"
#include "fs/ntfs/codes.h"
#include "fs/ntfs/recover.h"
#include "fs/ntfs/volume.h"
#include "fs/ntfs/walk.h"

namespace vl::fs::ntfs {

std::string ntfs_serial_text(uint64_t serial) {
  // Sixteen digits and the terminating null.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(serial));
  return buf;
}

ProbeOutcome probe_ntfs(const BlockSource& source, uint64_t offset) {
  uint64_t end = 0;
  // A source too short for a boot sector is simply not NTFS; add_ok also rejects an offset whose
  // sum would wrap.
  if (!add_ok(offset, kBootSectorSize, end) || source.len() < end) return ProbeOutcome::not_this_filesystem();
  std::vector<uint8_t> sector(kBootSectorSize);
  // A read error is reported as a failure, so it is not mistaken for another file system.
  if (auto st = read_exact_at(source, offset, sector); !st) return ProbeOutcome::failed(st.error());
  auto boot = parse_ntfs_boot_sector(sector);
  if (!boot) return ProbeOutcome::not_this_filesystem();
  VolumeProbe vp;
  // A volume that does not open is still reported as found, only without its label.
  if (auto vol = open_ntfs_volume_at(source, offset)) vp.volume_label = read_volume_label(*vol);
  vp.serial = ntfs_serial_text(boot->serial);
  vp.kind = FilesystemKind::Ntfs;
  vp.partition_offset = offset;
  vp.total_bytes = boot->volume_bytes();
  vp.cluster_size = boot->cluster_size;
  return ProbeOutcome::found(std::move(vp));
}

Result<ScanSummary> scan_ntfs(const BlockSource& source, const VolumeRange& range, const ScanOptions& options,
                              ProgressSink& progress, const CancelFlag& cancel, const CandidateSink& sink) {
  // Taken before the first read, so the time spent on fallback searches counts as elapsed.
  const auto start = std::chrono::steady_clock::now();
  const uint64_t offset = range.offset;
  ScanSummary summary;
  summary.engine_id = kNtfsEngineId;
  if (cancel.is_cancelled()) {
    summary.cancelled = true;
    return summary;
  }
  std::vector<uint8_t> sector(kBootSectorSize);
  VL_TRY_STATUS(read_exact_at(source, offset, sector));
  auto boot = parse_ntfs_boot_sector(sector);
  if (boot) {
    auto vol = open_ntfs_volume_at(source, offset);
    if (vol) return walk_mft(source, offset, options, progress, cancel, *vol, std::move(summary), start, sink);
    // The primary parses, but its geometry (one damaged byte of the sector or cluster size or
    // of the record size) does not lead to a valid $MFT: the backup may still describe the
    // volume as it is.
    if (auto backup = find_volume_backup_boot(source, range, &cancel)) {
      if (auto from_backup = open_ntfs_volume(source, offset, backup->boot)) {
        summary.warnings.emplace_back(codes::kBootSectorBackupUsed);
        return walk_mft(source, offset, options, progress, cancel, *from_backup, std::move(summary), start, sink);
      }
    }
    // Reports why the primary did not open, not why the backup failed. The $MFT search below is
    // reached only when the primary does not parse.
    return fail(vol.error());
  }
  if (auto backup = find_volume_backup_boot(source, range, &cancel)) {
    if (auto vol = open_ntfs_volume(source, offset, backup->boot)) {
      summary.warnings.emplace_back(codes::kBootSectorBackupUsed);
      return walk_mft(source, offset, options, progress, cancel, *vol, std::move(summary), start, sink);
    }
  }
  // The rebuild searches the volume's own range when its length is known.
  const uint64_t available = bytes_to_end(source, offset);
  // A stated length is cut to what the source holds: 500 GB stated with 300 GB available searches
  // 300 GB.
  const uint64_t length = range.length ? std::min(*range.length, available) : available;
  auto loc = locate_mft_by_scan(source, offset, length, cancel, [&](uint64_t done, uint64_t total) {
    JobProgress p;
    p.phase = JobPhase::Probing;
    p.engine_id = kNtfsEngineId;
    p.bytes_done = done;
    p.bytes_total = total;
    progress.report(p);
  });
  if (loc) {
    if (auto vol = open_ntfs_volume(source, offset, loc->boot)) {
      summary.warnings.emplace_back(codes::kBootSectorReconstructed);
      return walk_mft(source, offset, options, progress, cancel, *vol, std::move(summary), start, sink);
    }
  }
  // Checked before the error below, so a search that was cancelled is not reported as an
  // unsupported file system.
  if (cancel.is_cancelled()) {
    summary.cancelled = true;
    summary.elapsed_ms = elapsed_ms_since(start);
    return summary;
  }
  // boot holds an error here, because the branch for a parsed sector returns on every path.
  return fail(ErrorKind::UnsupportedFilesystem, "ntfs: " + boot.error().text());
}

}  // namespace vl::fs::ntfs
