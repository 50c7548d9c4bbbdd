// Fuzzes the FAT boot sector: BPB parsing, the probe, and a whole scan of the input as a
// volume (boot sector, FAT, directories, deep scan and layout rebuild on small inputs).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/fat/bpb.h"
#include "fs/fat/driver.h"
#include "support/memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  (void)vl::fs::fat::parse_fat_bpb(bytes);
  vl::test::MemorySource src(std::move(bytes));
  vl::fs::fat::FatDriver driver;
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
