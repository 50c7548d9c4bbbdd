// Partition maps and the lost-partition search over arbitrary disk bytes. The first byte
// picks the sector size the source reports (512 or 4,096); the rest is the disk.
#include <cstring>

#include "storage/partition/partition_table.h"
#include "support/memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The deep search reads every sector: small disks keep the run fast enough to explore.
  if (size < 1 || size > (256u << 10)) return 0;
  const uint32_t sector = (data[0] & 1) ? 4096 : 512;
  const bool deep = (data[0] & 2) != 0;
  vl::test::MemoryView src(data + 1, size - 1, sector);
  auto parts = vl::storage::read_disk_partitions(src);
  if (parts) {
    for (const auto& p : *parts) {
      if (p.offset >= src.len() || p.length > src.len() - p.offset) __builtin_trap();
    }
  }
  auto lost = vl::storage::find_lost_partitions(src, deep, {{0, src.len()}}, vl::CancelFlag(), nullptr, false,
                                                 vl::platform::Executor::process());
  if (!lost) __builtin_trap();
  for (size_t i = 1; i < lost->size(); ++i) {
    if ((*lost)[i - 1].offset > (*lost)[i].offset) __builtin_trap();
  }
  return 0;
}
