// Fuzzes the cluster chain walkers: the input is a FAT (FAT12, FAT16, FAT32 or exFAT by
// the first byte) and the chain is followed from a start cluster and length taken from it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/exfat/chain.h"
#include "fs/fat/table.h"
#include "support/memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint8_t mode = data[0] % 4;
  const uint32_t first = data[1] | (static_cast<uint32_t>(data[2]) << 8);
  const uint64_t length = (data[3] | (static_cast<uint64_t>(data[4]) << 8)) * 61;
  const bool flag = (data[5] & 1) != 0;
  std::vector<uint8_t> fat(data + 8, data + size);
  const uint64_t fat_bytes = fat.size();
  vl::test::MemorySource src(std::move(fat));
  vl::CancelFlag cancel;
  if (mode == 3) {
    vl::fs::exfat::ExfatLayout l;
    l.bytes_per_sector = 512;
    l.bytes_per_cluster = 512;
    l.cluster_count = static_cast<uint32_t>(fat_bytes / 4 + 3);
    l.fat_length = 1;
    vl::fs::exfat::VolumeReader reader(src, 4);
    vl::fs::exfat::LazyFile table({{0, fat_bytes}});
    (void)vl::fs::exfat::follow_cluster_chain(table, reader, l, cancel, first, length, flag, (data[5] & 2) != 0);
    return 0;
  }
  vl::fs::fat::FatLayout l;
  l.fat_type = static_cast<vl::fs::fat::FatType>(mode);
  l.fat_bytes = fat_bytes;
  l.cluster_size = 512;
  l.cluster_count = static_cast<uint32_t>(fat_bytes + 5);
  vl::fs::fat::FatReader reader(src, 4);
  vl::fs::fat::FatTable table({0, fat_bytes / 2}, l);
  uint32_t c = first;
  vl::fs::fat::ClusterRuns runs;
  for (int i = 0; i < 100'000; ++i) {
    const auto e = table.entry(reader, c);
    if (e.cls != vl::fs::fat::FatEntryClass::Next) break;
    if (!vl::fs::fat::append_cluster(runs, c, 1'024)) break;
    c = e.next;
  }
  (void)vl::fs::fat::build_fat_extents(l, 0, runs, length);
  return 0;
}
