// A virtual RAID set (levels 0, 1, 5, 6, 10 and linear) read as one source, with degraded
// reads rebuilt from parity, P and Q, or another copy. Nothing is ever written to a member.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/block_source.h"
#include "domain/raid_config.h"

namespace vl::storage {

inline constexpr size_t kMaxRaidMembers = 32;
inline constexpr uint64_t kMinRaidStripe = 4096;
inline constexpr uint64_t kMaxRaidStripe = 4'194'304;

class RaidSource final : public BlockSource {
 public:
  std::string description() const override { return description_; }
  uint64_t len() const override { return len_; }
  uint32_t sector_size() const override { return sector_size_; }
  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override;

  const RaidGeometry& geometry() const { return geometry_; }
  const std::vector<BlockSourcePtr>& members() const { return members_; }
  const std::vector<uint64_t>& member_sizes() const { return member_sizes_; }

  // Reads exactly buf from member i at its data offset plus member_offset.
  [[nodiscard]] Status read_member(size_t i, uint64_t member_offset, std::span<uint8_t> buf) const;

 private:
  friend Result<std::unique_ptr<RaidSource>> assemble_raid(std::vector<BlockSourcePtr>, RaidGeometry,
                                                           std::vector<std::optional<uint64_t>>);
  RaidSource() = default;

  [[nodiscard]] Status read_striped_piece(uint64_t u, std::span<uint8_t> piece) const;
  [[nodiscard]] Status read_raid5_piece(size_t data_member, uint64_t member_offset, std::span<uint8_t> piece) const;
  [[nodiscard]]
  Status read_raid6_piece(uint64_t row, uint64_t d, uint64_t member_offset, std::span<uint8_t> piece) const;

  RaidGeometry geometry_;
  std::vector<BlockSourcePtr> members_;  // nullptr: a missing member
  std::vector<uint64_t> member_sizes_;
  std::vector<uint64_t> span_starts_;    // jbod: where each member's range begins
  std::string description_;
  uint64_t len_ = 0;
  uint32_t sector_size_ = 512;
};

// Checks the geometry against the members at hand and builds the set. Members are in RAID
// order, nullptr for a missing one. member_limits (optional, by position) lower the usable
// size of single members further, for linear sets whose members hold different amounts.
[[nodiscard]]
Result<std::unique_ptr<RaidSource>> assemble_raid(std::vector<BlockSourcePtr> members, RaidGeometry geometry,
                                                  std::vector<std::optional<uint64_t>> member_limits = {});

struct Raid6Members {
  size_t p;
  size_t q;
  size_t data;
};
// P, Q and the member holding data index d of a RAID 6 row, as Linux md lays them out.
Raid6Members raid_parity_member(RaidLayout layout, size_t n, uint64_t row, uint64_t d);

// The member holding data index d of a RAID 5 row, and the row's parity member.
struct Raid5Members {
  size_t parity;
  size_t data;
};
Raid5Members raid5_members(RaidLayout layout, size_t n, uint64_t row, uint64_t d);

// GF(2^8) with the polynomial 0x11D and generator 2, as the RAID 6 syndrome uses it.
uint8_t gf_mul(uint8_t a, uint8_t b);
uint8_t gf_inv(uint8_t a);
uint8_t gf_pow2(uint32_t exponent);  // 2^exponent, exponent taken modulo 255

}  // namespace vl::storage
