/*
 * Looks up entries of the file allocation table through a page cache and maps clusters to byte
 * positions. A lookup works out where the entry lies for the FAT width, fetches its bytes one by
 * one, and loads a missing page from the first table copy that yields it. The raw value is then
 * sorted into a class, with a next cluster only for a usable link. The helpers at the end don't
 * touch the table; they hand the layout to the shared cluster arithmetic.
 */
#include "fs/fat/table.h"

#include <algorithm>

#include "domain/bytes.h"

namespace vl::fs::fat {


std::optional<uint8_t> FatTable::read_fat_byte(FatReader& reader, uint64_t pos) {
  if (pos >= fat_bytes_) return std::nullopt;
  const uint64_t page = pos / kFatPageSize;
  const size_t in_page = static_cast<size_t>(pos % kFatPageSize);
  if (auto it = pages_.find(page); it != pages_.end()) {
    if (in_page >= it->second.size()) return std::nullopt;
    return it->second[in_page];
  }
  const uint64_t page_start = page * kFatPageSize;
  const uint64_t length = std::min<uint64_t>(kFatPageSize, fat_bytes_ - page_start);
  for (uint64_t copy : copies_) {
    if (reader.unstable()) return std::nullopt;
    uint64_t at;
    if (!add_ok(copy, page_start, at)) continue;
    // A FAT copy cut by the end of the source keeps the part that is there.
    const uint64_t n = reader.available(at, length);
    if (n < length) reader.truncated = true;
    if (n == 0) continue;
    std::vector<uint8_t> bytes(static_cast<size_t>(n));
    if (!reader.read(at, bytes)) continue;
    // The whole map is dropped at 128 pages of 64 KiB, so the cache stays within 8 MiB.
    if (pages_.size() >= kFatMaxPages) pages_.clear();
    // A page from a cut copy is stored short and no other copy is asked for its tail, hence the
    // size checks here and on a cache hit.
    auto& stored = pages_[page] = std::move(bytes);
    if (in_page >= stored.size()) return std::nullopt;
    return stored[in_page];
  }
  return std::nullopt;
}

FatTableEntry FatTable::entry(FatReader& reader, uint32_t c) {
  uint32_t v;
  uint32_t bad;
  uint32_t eoc;
  switch (type_) {
    case FatType::Fat12: {
      // Two entries share three bytes: cluster 4 starts at byte 6 and takes the low 12 bits,
      // cluster 5 starts at byte 7 and takes the high 12. The second byte may fall on the next
      // page.
      const uint64_t pos = uint64_t{c} + c / 2;
      auto a = read_fat_byte(reader, pos);
      auto b = a ? read_fat_byte(reader, pos + 1) : std::nullopt;
      if (!a || !b) return {};
      const uint32_t w = *a | (uint32_t{*b} << 8);
      v = (c & 1) ? (w >> 4) : (w & 0xFFF);
      bad = 0xFF7;
      eoc = 0xFF8;
      break;
    }
    case FatType::Fat16: {
      const uint64_t pos = uint64_t{c} * 2;
      auto a = read_fat_byte(reader, pos);
      auto b = a ? read_fat_byte(reader, pos + 1) : std::nullopt;
      if (!a || !b) return {};
      v = *a | (uint32_t{*b} << 8);
      bad = 0xFFF7;
      eoc = 0xFFF8;
      break;
    }
    default: {
      const uint64_t pos = uint64_t{c} * 4;
      v = 0;
      for (uint32_t i = 0; i < 4; ++i) {
        auto x = read_fat_byte(reader, pos + i);
        if (!x) return {};
        v |= uint32_t{*x} << (8 * i);
      }
      // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
      v &= 0x0FFFFFFF;
      bad = 0x0FFFFFF7;
      eoc = 0x0FFFFFF8;
      break;
    }
  }
  if (v == 0) return {FatEntryClass::Free, 0};
  if (v == bad) return {FatEntryClass::Bad, 0};
  if (v >= eoc) return {FatEntryClass::EndOfChain, 0};
  if (v == 1) return {FatEntryClass::Invalid, 0};
  // Clusters are numbered from 2, so with 100 clusters 101 is the last valid link. The sum is
  // 64-bit so that it cannot wrap.
  if (uint64_t{v} < uint64_t{cluster_count_} + 2) return {FatEntryClass::Next, v};
  return {FatEntryClass::Invalid, 0};
}

ClusterGeometry fat_geometry(const FatLayout& l, uint64_t partition_offset) {
  return ClusterGeometry{partition_offset, l.data_offset, l.cluster_size, l.cluster_count};
}

std::optional<uint64_t> cluster_offset(const FatLayout& l, uint64_t partition_offset, uint64_t c) {
  return fat_geometry(l, partition_offset).offset(c);
}

std::vector<Extent> build_fat_extents(const FatLayout& l, uint64_t partition_offset, const ClusterRuns& runs,
                                      uint64_t size) {
  return cluster_extents(fat_geometry(l, partition_offset), runs, size);
}

}  // namespace vl::fs::fat
