// VHD images (fixed and dynamic): the footer, the dynamic-disk header and the block allocation
// table, checked before use. Differencing disks are refused.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "domain/block_source.h"

namespace vl::storage {

inline constexpr size_t kVhdFooterSize = 512;
inline constexpr size_t kVhdDynamicHeaderSize = 1024;
inline constexpr uint64_t kVhdMaxBlockSize = 1'073'741'824;
inline constexpr uint64_t kVhdMaxVirtualSize = 70'368'744'177'664;  // 64 TiB
inline constexpr uint32_t kVhdUnallocated = 0xFFFFFFFF;

// One's complement of the 32-bit sum of every byte except the four at checksum_at.
uint32_t vhd_checksum(std::span<const uint8_t> bytes, size_t checksum_at);

class VhdSource final : public BlockSource {
 public:
  enum class Kind : uint8_t { Fixed, Dynamic };

  std::string description() const override { return description_; }
  uint64_t len() const override { return size_; }
  uint32_t sector_size() const override { return 512; }
  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override;

  Kind kind() const { return kind_; }

 private:
  friend Result<std::unique_ptr<BlockSource>> open_vhd(std::unique_ptr<BlockSource> file);
  VhdSource() = default;
  [[nodiscard]] Status read_dynamic(uint64_t offset, std::span<uint8_t> out) const;

  std::string description_;
  Kind kind_ = Kind::Fixed;
  uint32_t max_table_entries_ = 0;
  uint64_t bat_offset_ = 0;
  uint64_t bat_bytes_ = 0;
  uint64_t header_offset_ = 0;
  uint64_t block_size_ = 0;
  uint64_t bitmap_size_ = 0;
  std::unique_ptr<BlockSource> file_;
  uint64_t size_ = 0;
};

}  // namespace vl::storage
