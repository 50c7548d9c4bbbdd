// Counted reads of an exFAT volume, the paged view of the FAT and the allocation bitmap,
// FAT entries and cluster chains.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/block_source.h"
#include "domain/seeded_hash.h"
#include "fs/common/fat_core.h"
#include "fs/common/fragcheck.h"
#include "fs/exfat/boot.h"
#include "fs/volume_reader.h"

namespace vl::fs::exfat {

using fs::VolumeReader;

inline constexpr uint64_t kLazyPageSize = 65'536;
inline constexpr size_t kLazyMaxPages = 128;

// A paged, cached view of a list of byte runs.
class LazyFile {
 public:
  explicit LazyFile(const std::vector<std::pair<uint64_t, uint64_t>>& runs);  // (physical, length)
  std::optional<uint8_t> read_byte(VolumeReader& reader, uint64_t pos);
  uint64_t total_length() const { return total_; }

 private:
  struct Run {
    uint64_t logical = 0, physical = 0, length = 0;
  };
  std::vector<Run> runs_;
  uint64_t total_ = 0;
  std::unordered_map<uint64_t, std::optional<std::vector<uint8_t>>> pages_;  // nullopt: failed
};

enum class FatEntryKind : uint8_t { EndOfChain, Bad, Invalid, Next };
struct FatEntry {
  FatEntryKind kind = FatEntryKind::Invalid;
  uint32_t next = 0;
};
std::optional<FatEntry> read_fat_entry(LazyFile& fat, VolumeReader& reader, const ExfatLayout& layout, uint32_t c);

enum class ChainKind : uint8_t { NoFatChain, FatChain, FatChainIntact, ContiguousFallback };

using fs::append_cluster;
using fs::ClusterRuns;

struct ChainResult {
  ClusterRuns runs;
  std::vector<std::string> warnings;
  bool complete = false;
  ChainKind kind = ChainKind::FatChain;
};

ChainResult follow_cluster_chain(LazyFile& fat, VolumeReader& reader, const ExfatLayout& layout,
                                 const CancelFlag& cancel, uint32_t first, uint64_t length, bool no_fat_chain,
                                 bool allow_fallback);

// Direct read without bookkeeping (layout rebuild).
std::optional<std::vector<uint8_t>> read_volume_bytes(const BlockSource& source, uint64_t partition_offset,
                                                      uint64_t offset, uint64_t length);

}  // namespace vl::fs::exfat
