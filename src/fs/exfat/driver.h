// The exFAT file-system driver.
#pragma once

#include "fs/driver.h"

namespace vl::fs::exfat {

// Stateless adapter to the file-system driver interface: its methods are const and leave the work
// to the free functions, so one object can serve several volumes.
class ExfatDriver final : public FileSystemDriver {
 public:
  std::string_view name() const override { return "exfat"; }
  ProbeOutcome probe(const BlockSource& source, uint64_t offset) const override;
  [[nodiscard]]
  Result<ScanSummary> scan(const BlockSource& source, const VolumeRange& volume, const ScanOptions& options,
                           ProgressSink& progress, const CancelFlag& cancel, const CandidateSink& sink) const override;
};

}  // namespace vl::fs::exfat
