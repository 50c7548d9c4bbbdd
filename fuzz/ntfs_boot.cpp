// The boot sector parser, the backup search and a whole scan over the input as a volume.
#include <cstdint>

#include "fs/ntfs/boot.h"
#include "fs/ntfs/driver.h"
#include "fs/ntfs/recover.h"
#include "support/memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vl::fs::ntfs::parse_ntfs_boot_sector(std::span<const uint8_t>(data, size));
  vl::test::MemorySource source(data, size);
  (void)vl::fs::ntfs::find_backup_boot_sector(source, 0, size, nullptr);
  vl::ScanOptions options;
  options.include_live = true;
  options.max_candidates = 64;
  vl::NullProgressSink progress;
  vl::CancelFlag cancel;
  size_t seen = 0;
  (void)vl::fs::ntfs::scan_ntfs(source, vl::fs::VolumeRange{0, size}, options, progress, cancel,
                                [&](vl::RecoveryCandidate) { ++seen; });
  return 0;
}
