// Counted reads of a FAT volume, the paged file allocation table with fallback between its
// copies, entry decoding, cluster reads and the extents of cluster runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/block_source.h"
#include "domain/records.h"
#include "fs/common/fat_core.h"
#include "fs/common/fragcheck.h"
#include "fs/fat/bpb.h"
#include "fs/volume_reader.h"

namespace vl::fs::fat {

using FatReader = fs::VolumeReader;

enum class FatEntryClass : int8_t { Unreadable = -1, Free = 0, Next = 1, EndOfChain = 2, Bad = 3, Invalid = 4 };

struct FatTableEntry {
  FatEntryClass cls = FatEntryClass::Unreadable;
  uint32_t next = 0;  // for Next
};

// Pages of the FAT held at most at once; the map is emptied when full.
inline constexpr size_t kFatPageSize = 65'536;
inline constexpr size_t kFatMaxPages = 128;

class FatTable {
 public:
  FatTable(std::vector<uint64_t> copies, const FatLayout& layout)
      : copies_(std::move(copies)), fat_bytes_(layout.fat_bytes), cluster_count_(layout.cluster_count),
        type_(layout.fat_type) {}

  std::optional<uint8_t> read_fat_byte(FatReader& reader, uint64_t pos);
  FatTableEntry entry(FatReader& reader, uint32_t cluster);

 private:
  std::vector<uint64_t> copies_;
  uint64_t fat_bytes_;
  uint32_t cluster_count_;
  FatType type_;
  std::unordered_map<uint64_t, std::vector<uint8_t>> pages_;
};

// Where the clusters of the volume lie.
ClusterGeometry fat_geometry(const FatLayout& layout, uint64_t partition_offset);
// Absolute offset of a cluster, or nothing for a cluster outside the data area or overflow.
std::optional<uint64_t> cluster_offset(const FatLayout& layout, uint64_t partition_offset, uint64_t cluster);

using fs::append_cluster;
using fs::ClusterRuns;

std::vector<Extent> build_fat_extents(const FatLayout& layout, uint64_t partition_offset, const ClusterRuns& runs,
                                      uint64_t size);

}  // namespace vl::fs::fat
