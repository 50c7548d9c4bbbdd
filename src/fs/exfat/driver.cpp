/*
 * Forwards the two driver calls to the exFAT probe and scan functions; scan hands on the volume's
 * start offset and default deep scan limits, and no state is kept between calls.
 */
#include "fs/exfat/driver.h"

#include "fs/exfat/boot.h"
#include "fs/exfat/scan.h"

namespace vl::fs::exfat {

ProbeOutcome ExfatDriver::probe(const BlockSource& source, uint64_t offset) const {
  return probe_exfat(source, offset);
}

Result<ScanSummary> ExfatDriver::scan(const BlockSource& source, const VolumeRange& volume,
                                      const ScanOptions& options, ProgressSink& progress, const CancelFlag& cancel,
                                      const CandidateSink& sink) const {
  return scan_exfat_volume(source, volume.offset, options, progress, cancel, sink, DeepScanLimits{});
}

}  // namespace vl::fs::exfat
