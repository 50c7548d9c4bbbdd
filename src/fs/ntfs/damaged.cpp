// The NTFS driver's recovery of damaged volumes: the backup boot sector at a volume's end,
// and a volume rebuilt from its $MFT records when every boot sector is lost.
#include <memory>
#include <utility>

#include "domain/candidate_helpers.h"
#include "fs/ntfs/backup_search.h"
#include "fs/ntfs/codes.h"
#include "fs/ntfs/driver.h"
#include "fs/ntfs/recover.h"
#include "fs/ntfs/volume.h"

namespace vl::fs::ntfs {

namespace {

// Adapts the backup boot sector search to the DamagedVolumeSearch interface. source_ is a
// reference, so the block source has to outlive this object. search_ is built once and used by
// each find call.
class BackupBootVolumeSearch final : public DamagedVolumeSearch {
 public:
  BackupBootVolumeSearch(const BlockSource& source, const CancelFlag& cancel, SearchProgress progress)
      : source_(source), search_(source, kBackupSearchBudget, cancel, std::move(progress)) {}

  // Turns a found backup into a volume description, or returns nullopt when none is found. The
  // returned length runs from the range's start to the end of the backup sector: with 512-byte
  // sectors, a range at 1,048,576 and a backup at 10,485,248 give 9,437,184 bytes.
  std::optional<RecoveredVolume> find(const VolumeRange& range) override {
    auto found = search_.find(range.offset, range.length);
    if (!found) return std::nullopt;
    VolumeProbe vp;
    // The label needs an opened volume; the other fields come from the boot sector alone. A volume
    // that does not open is therefore still returned, just without a label.
    if (auto vol = open_ntfs_volume(source_, range.offset, found->boot)) vp.volume_label = read_volume_label(*vol);
    vp.serial = ntfs_serial_text(found->boot.serial);
    vp.kind = FilesystemKind::Ntfs;
    vp.partition_offset = range.offset;
    vp.total_bytes = found->boot.volume_bytes();
    vp.cluster_size = found->boot.cluster_size;
    // The volume ends with its backup: the scan then finds it at once.
    return RecoveredVolume{std::move(vp), found->position + kBootSectorSize - range.offset};
  }

 private:
  const BlockSource& source_;
  BackupBootSearch search_;
};

}  // namespace

std::unique_ptr<DamagedVolumeSearch> NtfsDriver::search_damaged_volumes(const BlockSource& source,
                                                                        const CancelFlag& cancel,
                                                                        SearchProgress progress) const {
  return std::make_unique<BackupBootVolumeSearch>(source, cancel, std::move(progress));
}

std::optional<RebuiltVolumeScan> NtfsDriver::scan_without_boot_record(const BlockSource& source, uint64_t offset,
                                                                      uint64_t length, const ScanOptions& options,
                                                                      ProgressSink& progress,
                                                                      const CancelFlag& cancel,
                                                                      const CandidateSink& sink) const {
  // The warning has to be added before the candidate is moved on to the caller's sink. The lambda
  // holds sink by reference, so it is valid only during this call.
  const CandidateSink marked = [&](RecoveryCandidate&& c) {
    add_candidate_warning(c, codes::kBootSectorReconstructed);
    sink(std::move(c));
  };
  // The optional is set on every path here; how the rebuild went is carried by the second member.
  return RebuiltVolumeScan{FilesystemKind::Ntfs,
                           open_ntfs_without_boot(source, offset, length, options, progress, cancel, marked)};
}

}  // namespace vl::fs::ntfs
