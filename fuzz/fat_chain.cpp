// Fuzzes the cluster chain walkers: the input is a FAT (FAT12, FAT16, FAT32 or exFAT by
// the first byte) and the chain is followed from a start cluster and length taken from it;
// for FAT the skip plan of a deleted file starting there is made as well.
#include <algorithm>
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
  auto link = [&](uint32_t k) -> vl::fs::ChainLink {
    const auto e = table.entry(reader, k);
    switch (e.cls) {
      case vl::fs::fat::FatEntryClass::Next: return {vl::fs::LinkKind::Next, e.next};
      case vl::fs::fat::FatEntryClass::EndOfChain: return {vl::fs::LinkKind::EndOfChain, 0};
      case vl::fs::fat::FatEntryClass::Unreadable: return {vl::fs::LinkKind::Unreadable, 0};
      default: return {vl::fs::LinkKind::Broken, 0};
    }
  };
  const uint64_t needed = std::min<uint64_t>(length / 512 + 1, l.cluster_count);
  const auto walk = vl::fs::walk_cluster_chain(first, needed, cancel, flag, link);
  (void)vl::fs::fat::build_fat_extents(l, 0, walk.runs, length);
  // The plan that passes over clusters the table marks in use, as for a deleted file.
  auto use = [&](uint64_t k) {
    const auto e = table.entry(reader, static_cast<uint32_t>(k));
    if (e.cls == vl::fs::fat::FatEntryClass::Unreadable) return vl::fs::ClusterUse::Unknown;
    return e.cls == vl::fs::fat::FatEntryClass::Free ? vl::fs::ClusterUse::Free : vl::fs::ClusterUse::Allocated;
  };
  (void)vl::fs::survey_clusters(first, needed, cancel, use);
  uint64_t budget = 1'000'000;
  (void)vl::fs::skip_plan(first, needed, vl::fs::fat::fat_geometry(l, 0), budget, cancel, use);
  return 0;
}
