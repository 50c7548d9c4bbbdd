/*
 * Runs the NTFS scan over one range of a source, discarding progress, and gathers the candidates
 * it emits into a ScanRun.
 */
#include "fs_test_support.h"

#include "fs/ntfs/driver.h"

namespace vl::test {

ScanRun scan_volume(const BlockSource& source, uint64_t offset, const ScanOptions& options,
                    std::optional<uint64_t> length, const CancelFlag& cancel) {
  NullProgressSink progress;
  return collect([&](const CandidateSink& sink) {
    return fs::ntfs::scan_ntfs(source, fs::VolumeRange{offset, length}, options, progress, cancel, sink);
  });
}

}  // namespace vl::test
