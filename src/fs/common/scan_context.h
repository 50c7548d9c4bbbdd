// What every volume scan that reads through a VolumeReader keeps besides its own structures:
// the calls it was handed, its summary, and the one stop rule for a cancel or an unstable
// device.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/live_extents.h"
#include "domain/scan.h"
#include "fs/common/codes.h"
#include "fs/driver.h"
#include "fs/volume_reader.h"

namespace vl::fs {

struct VolumeScanContext {
  VolumeScanContext(std::string_view engine_tag, const ScanOptions& o, ProgressSink& p, const CancelFlag& c,
                    const CandidateSink& s)
      : options(o), progress(p), cancel(c), sink(s) {
    summary.engine_id = std::string(engine_tag);
  }

  const ScanOptions& options;
  ProgressSink& progress;
  const CancelFlag& cancel;
  const CandidateSink& sink;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  ScanSummary summary;
  uint64_t candidates_emitted = 0;
  bool stopped = false;

  void warn(std::string_view code) { push_warning_capped(summary.warnings, code); }

  // Whether the caller wants to know where existing files' data starts.
  bool wants_live_extents() const { return options.live_extents != nullptr; }
  // Notes where an existing regular file's data starts (its first extent on the source).
  void note_live_extent(uint64_t source_offset) const {
    if (options.live_extents) options.live_extents->add(source_offset);
  }

  // Stops at a cancel or an unstable reader, with their flags and warning. True: stop.
  bool check_stop(const VolumeReader& reader);

  // A metadata-phase progress report from the reader's counts.
  void report_progress(const VolumeReader& reader, uint64_t bytes_total, uint64_t items_found) const;

  // Completes the summary from the reader's counts: a truncated volume's warning, the
  // candidates handed on, bytes, errors, an unstable device and the elapsed time.
  void finish(const VolumeReader& reader);
};

}  // namespace vl::fs
