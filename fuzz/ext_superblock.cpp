// Fuzzes the ext superblock and descriptor table, the probe, and a whole scan of the input
// as a volume (inode tables, directories, names, bitmaps).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/ext/driver.h"
#include "fs/ext/volume.h"
#include "support/memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  if (bytes.size() >= 2048) (void)vl::fs::ext::parse_ext_superblock(std::span(bytes).subspan(1024, 1024));
  vl::test::MemorySource src(std::move(bytes));
  vl::fs::ext::ExtDriver driver;
  (void)driver.probe(src, 0);
  vl::ScanOptions options;
  options.include_live = true;
  vl::NullProgressSink progress;
  vl::CancelFlag cancel;
  vl::CandidateSink sink = [](vl::RecoveryCandidate) {};
  (void)driver.scan(src, vl::fs::VolumeRange{0, std::nullopt}, options, progress, cancel, sink);
  return 0;
}
