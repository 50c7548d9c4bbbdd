// The ext2/3/4 file-system driver.
#pragma once

#include "fs/driver.h"

namespace vl::fs::ext {

// The class declares no fields and both operations are const: what a scan has to remember lives in
// an ExtScanState built for that one call.
class ExtDriver final : public FileSystemDriver {
 public:
  std::string_view name() const override { return "ext"; }
  ProbeOutcome probe(const BlockSource& source, uint64_t offset) const override;
  [[nodiscard]]
  Result<ScanSummary> scan(const BlockSource& source, const VolumeRange& volume, const ScanOptions& options,
                           ProgressSink& progress, const CancelFlag& cancel, const CandidateSink& sink) const override;
};

}  // namespace vl::fs::ext
