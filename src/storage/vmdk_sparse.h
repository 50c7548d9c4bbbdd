// One sparse extent of a VMware virtual disk: hosted sparse (grain directory near the
// start) or stream-optimized (compressed grains, directory found through the footer).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "domain/block_source.h"
#include "storage/decode_ahead.h"

namespace vl::storage {

// The grain directory (and its redundant copy) is held in memory: at most this many
// entries (16 MiB each).
inline constexpr uint64_t kVmdkMaxGrainDirectoryEntries = 4'194'304;
// An embedded descriptor is only read when it is at most this many sectors long.
inline constexpr uint64_t kVmdkMaxEmbeddedDescriptorSectors = 128;

inline constexpr uint32_t kVmdkFlagRedundantGd = 1u << 1;
inline constexpr uint32_t kVmdkFlagZeroedGrainEntries = 1u << 2;
inline constexpr uint32_t kVmdkFlagCompressed = 1u << 16;

struct VmdkSparseHeader {
  uint64_t capacity = 0;  // sectors
  uint64_t grain_size = 0;
  uint64_t descriptor_offset = 0;
  uint64_t descriptor_size = 0;
  uint64_t redundant_gd_offset = 0;
  uint64_t gd_offset = 0;
  uint32_t flags = 0;
  uint32_t grain_table_entries = 0;
  uint16_t compression = 0;
};

class VmdkSparseExtent {
 public:
  VmdkSparseExtent(std::vector<uint32_t> gd, std::optional<std::vector<uint32_t>> redundant_gd,
                   std::unique_ptr<BlockSource> file, uint64_t capacity, uint64_t grain_bytes,
                   uint64_t grain_table_entries, bool compressed, bool zeroed_grain_entries,
                   platform::Executor& executor)
      : gd_(std::move(gd)),
        redundant_gd_(std::move(redundant_gd)),
        file_(std::move(file)),
        capacity_(capacity),
        grain_bytes_(grain_bytes),
        grain_table_entries_(grain_table_entries),
        ahead_(grain_bytes, executor),
        compressed_(compressed),
        zeroed_grain_entries_(zeroed_grain_entries) {}

  uint64_t capacity() const { return capacity_; }
  bool compressed() const { return compressed_; }
  const BlockSource& file() const { return *file_; }

  // Fills `piece` from the extent at byte position `pos`; past the capacity reads zeros.
  friend Status read_vmdk_grains(const VmdkSparseExtent& extent, uint64_t pos, std::span<uint8_t> piece);

 private:
  struct Grain {
    uint64_t index = 0;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
  };
  // Grain g stored at `sector`: the one held, the one decoded ahead, or decoded now.
  [[nodiscard]] Result<std::shared_ptr<const std::vector<uint8_t>>> inflate_grain(uint64_t g, uint64_t sector) const;
  [[nodiscard]] Result<std::shared_ptr<const std::vector<uint8_t>>> decode_grain(uint64_t g, uint64_t sector) const;
  // Hands the compressed grains from byte position `pos` on, a window's worth, to the
  // decoding workers.
  void schedule_ahead(uint64_t pos) const;
  // Reads `out.size() / 4` grain table entries of directory slot d starting at table index t.
  [[nodiscard]] Status read_table_entries(uint64_t d, uint64_t t, std::span<uint8_t> out) const;
  [[nodiscard]] Status read(uint64_t pos, std::span<uint8_t> piece) const;

  std::vector<uint32_t> gd_;
  std::optional<std::vector<uint32_t>> redundant_gd_;
  std::unique_ptr<BlockSource> file_;
  uint64_t capacity_;
  uint64_t grain_bytes_;
  uint64_t grain_table_entries_;
  mutable std::mutex cache_mu_;
  mutable Grain cache_;
  mutable DecodeAhead ahead_;
  bool compressed_;
  bool zeroed_grain_entries_;
};

[[nodiscard]] Status read_vmdk_grains(const VmdkSparseExtent& extent, uint64_t pos, std::span<uint8_t> piece);

[[nodiscard]] Result<VmdkSparseHeader> decode_vmdk_sparse_header(std::span<const uint8_t> bytes);

// Opens the extent over its file, decoding ahead on tasks of `executor`; on failure the file is
// released.
[[nodiscard]] Result<std::unique_ptr<VmdkSparseExtent>> read_vmdk_sparse_header(std::unique_ptr<BlockSource> file,
                                                                              platform::Executor& executor);

[[nodiscard]]
Result<std::vector<uint32_t>> read_vmdk_grain_directory(const BlockSource& file, uint64_t offset_sectors,
                                                        uint64_t count);

// True when the descriptor text names a parent disk (a parentCID other than ffffffff).
bool vmdk_descriptor_has_parent(std::string_view text);

inline constexpr const char* kVmdkDifferencingUnsupported =
    "vmdk_differencing_unsupported: this VMDK is a snapshot/child disk that needs its parent; "
    "open the parent disk or consolidate the snapshot chain first";

}  // namespace vl::storage
