// The NTFS driver: probe and scan entries of the file-system driver interface.
#pragma once

#include <string>

#include "fs/driver.h"

namespace vl::fs::ntfs {

// 16 upper-case hexadecimal digits, zero-padded.
std::string ntfs_serial_text(uint64_t serial);

ProbeOutcome probe_ntfs(const BlockSource& source, uint64_t offset);

// Lists the volume at range.offset: from its boot sector, else its backup (searched at the
// range's end first when its length is known), else a geometry rebuilt from the $MFT.
[[nodiscard]]
Result<ScanSummary> scan_ntfs(const BlockSource& source, const VolumeRange& range, const ScanOptions& options,
                              ProgressSink& progress, const CancelFlag& cancel, const CandidateSink& sink);

class NtfsDriver final : public FileSystemDriver {
 public:
  std::string_view name() const override { return "ntfs"; }
  ProbeOutcome probe(const BlockSource& source, uint64_t offset) const override { return probe_ntfs(source, offset); }
  [[nodiscard]]
  Result<ScanSummary> scan(const BlockSource& source, const VolumeRange& volume, const ScanOptions& options,
                           ProgressSink& progress, const CancelFlag& cancel, const CandidateSink& sink) const override {
    return scan_ntfs(source, volume, options, progress, cancel, sink);
  }
  // The backup boot sector at a volume's end.
  std::unique_ptr<DamagedVolumeSearch> search_damaged_volumes(const BlockSource& source, const CancelFlag& cancel,
                                                              SearchProgress progress) const override;
  // A geometry rebuilt from the $MFT records alone.
  std::optional<RebuiltVolumeScan> scan_without_boot_record(const BlockSource& source, uint64_t offset,
                                                            uint64_t length, const ScanOptions& options,
                                                            ProgressSink& progress, const CancelFlag& cancel,
                                                            const CandidateSink& sink) const override;
};

}  // namespace vl::fs::ntfs
