// Fuzzes the exFAT boot region: sector validation, the probe, and a whole scan of the
// input as a volume (boot region, FAT, bitmap, walk, deep scan and layout rebuild).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/exfat/boot.h"
#include "fs/exfat/driver.h"
#include "support/memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  (void)vl::fs::exfat::validate_exfat_boot_sector(bytes);
  vl::test::MemorySource src(std::move(bytes));
  vl::fs::exfat::ExfatDriver driver;
  (void)driver.probe(src, 0);
  vl::ScanOptions options;
  options.include_live = true;
  options.mode = vl::ScanMode::DeepSignature;
  vl::NullProgressSink progress;
  vl::CancelFlag cancel;
  vl::CandidateSink sink = [](vl::RecoveryCandidate) {};
  (void)driver.scan(src, vl::fs::VolumeRange{0, std::nullopt}, options, progress, cancel, sink);
  return 0;
}
