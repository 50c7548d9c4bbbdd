// The optical-media driver: ISO 9660 (with Joliet and Rock Ridge, multi-session) and UDF.
#pragma once

#include "fs/driver.h"

namespace vl::fs::optical {

class OpticalDriver final : public FileSystemDriver {
 public:
  std::string_view name() const override { return "optical"; }
  ProbeOutcome probe(const BlockSource& source, uint64_t offset) const override;
  [[nodiscard]]
  Result<ScanSummary> scan(const BlockSource& source, const VolumeRange& volume, const ScanOptions& options,
                           ProgressSink& progress, const CancelFlag& cancel, const CandidateSink& sink) const override;
};

}  // namespace vl::fs::optical
