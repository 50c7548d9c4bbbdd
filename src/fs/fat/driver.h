// The FAT12/16/32 file-system driver.
#pragma once

#include "fs/driver.h"

namespace vl::fs::fat {

// Has no data members, and its operations are const.
class FatDriver final : public FileSystemDriver {
 public:
  std::string_view name() const override { return "fat"; }
  ProbeOutcome probe(const BlockSource& source, uint64_t offset) const override;
  // Dropping the result would also drop the error for a volume that cannot be read as FAT.
  [[nodiscard]]
  Result<ScanSummary> scan(const BlockSource& source, const VolumeRange& volume, const ScanOptions& options,
                           ProgressSink& progress, const CancelFlag& cancel, const CandidateSink& sink) const override;
};

}  // namespace vl::fs::fat
