/*
 * Decodes raw partition fields and infers NTFS volumes whose first sector is lost. The inference
 * walks the finds through a cursor kept by the caller, steps back from each NTFS boot sector by
 * the volume size it states, and uses the primary test to drop boot sectors that already head a
 * working volume.
 */
#include "storage/partition/field_helpers.h"

#include <array>
#include <cstring>
#include <limits>

#include "storage/partition/boot_sector.h"

namespace vl::storage {

bool has_protective_gpt_entry(std::span<const uint8_t> mbr) {
  for (size_t i = 0; i < 4; ++i) {
    // The table starts at byte 446 and the type is byte 4 of each 16-byte entry, hence 450;
    // entries past a short span are skipped.
    const size_t at = 450 + 16 * i;
    if (at < mbr.size() && mbr[at] == 0xEE) return true;
  }
  return false;
}

uint64_t hfs_wrapper_volume_size(uint16_t first_alloc_block, uint16_t alloc_blocks, uint32_t alloc_block_size) {
  return static_cast<uint64_t>(alloc_blocks) * alloc_block_size + static_cast<uint64_t>(first_alloc_block) * 512;
}

bool is_working_ntfs_primary(const BlockSource& source, uint64_t offset, uint64_t size) {
  std::array<uint8_t, 512> boot{};
  if (!read_exact_at(source, offset, boot) || !has_boot_signature(boot.data()) || !is_ntfs_oem(boot.data())) {
    return false;
  }
  const uint64_t bps = le16(boot.data() + 11);
  const uint8_t spc_byte = boot[13];
  // Values above 128 are negative exponents: 244 gives 1 << 12 = 4,096 sectors. The cap at 31
  // keeps cluster within 64 bits.
  const uint64_t spc = spc_byte <= 128 ? spc_byte : uint64_t{1} << std::min(256 - spc_byte, 31);
  const uint64_t cluster = bps * spc;
  if (cluster == 0) return false;
  const uint64_t mft_lcn = le64(boot.data() + 48);
  uint64_t rel;
  if (__builtin_mul_overflow(mft_lcn, cluster, &rel) || offset > std::numeric_limits<uint64_t>::max() - rel) {
    return false;
  }
  std::array<uint8_t, 4> magic{};
  if (!read_exact_at(source, offset + rel, magic) || std::memcmp(magic.data(), "FILE", 4) != 0) return false;
  if (offset > std::numeric_limits<uint64_t>::max() - size) return false;
  std::array<uint8_t, 512> backup{};
  if (!read_exact_at(source, offset + size, backup)) return false;
  return backup == boot;
}

std::optional<LostPartition> next_ntfs_backup_volume(size_t& cursor, const std::vector<LostPartition>& finds,
                                                     const BlockSource& source) {
  while (cursor < finds.size()) {
    const LostPartition& v = finds[cursor++];
    // Without the offset test the subtraction below would wrap for a volume larger than the space
    // before it.
    if (v.kind != FilesystemKind::Ntfs || !v.size || v.offset < *v.size) continue;
    const uint64_t start = v.offset - *v.size;
    bool known = false;
    for (const auto& f : finds) known = known || f.offset == start;
    if (known) continue;
    // A volume that reads as a whole from this boot sector is a primary, not a backup.
    if (is_working_ntfs_primary(source, v.offset, *v.size)) continue;
    std::array<uint8_t, 512> sector{};
    if (!read_exact_at(source, start, sector)) continue;
    // A start that still holds a volume's boot sector has not lost it, so nothing is inferred
    // there.
    if (is_volume_boot_sector(sector.data())) continue;
    return LostPartition{start, FilesystemKind::Ntfs, v.size};
  }
  return std::nullopt;
}

}  // namespace vl::storage
