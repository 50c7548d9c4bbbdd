/*
 * Holds the stop rule and the bookkeeping of a volume scan, copying the reader's counts into
 * progress reports and the final summary. The stopped flag latches, so later checks return at once
 * and leave the summary alone.
 */
#include "fs/common/scan_context.h"

namespace vl::fs {

bool VolumeScanContext::check_stop(const VolumeReader& reader) {
  if (stopped) return true;
  // Cancel is tested first, so a cancelled scan on an unstable device is recorded here as
  // cancelled only.
  if (cancel.is_cancelled()) {
    summary.cancelled = true;
    stopped = true;
    return true;
  }
  if (reader.unstable()) {
    summary.unstable_device = true;
    warn(kDeviceUnstableConsecutiveReadErrors);
    stopped = true;
    return true;
  }
  return false;
}

void VolumeScanContext::report_progress(const VolumeReader& reader, uint64_t bytes_total,
                                        uint64_t items_found) const {
  JobProgress p;
  p.phase = JobPhase::Metadata;
  p.engine_id = summary.engine_id;
  p.bytes_done = reader.counts.bytes_read;
  p.bytes_total = bytes_total;
  p.items_found = items_found;
  p.read_errors = reader.counts.read_errors;
  progress.report(p);
}

void VolumeScanContext::finish(const VolumeReader& reader) {
  if (reader.truncated) warn("volume_truncated");
  summary.candidates_found = candidates_emitted;
  summary.bytes_scanned = reader.counts.bytes_read;
  summary.read_errors = reader.counts.read_errors;
  // Covers a reader that became unstable after the last stop check.
  if (reader.unstable()) summary.unstable_device = true;
  summary.elapsed_ms = elapsed_ms_since(start);
}

}  // namespace vl::fs
