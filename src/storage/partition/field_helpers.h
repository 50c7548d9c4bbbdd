// Small partition-table helpers: the GPT protective entry test, the size of an HFS wrapper
// volume, and the step that turns surviving NTFS backup boot sectors into lost volumes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "domain/block_source.h"
#include "storage/partition/partition_table.h"

namespace vl::storage {

// True when one of the four primary entries of the MBR sector has the type byte 0xEE.
bool has_protective_gpt_entry(std::span<const uint8_t> mbr_sector);

// first allocation block (512-byte sectors), allocation block count, allocation block size
uint64_t hfs_wrapper_volume_size(uint16_t first_alloc_block, uint16_t alloc_blocks,
                                 uint32_t alloc_block_size);

// One step over finds[cursor..]: the next NTFS volume inferred from a backup boot sector,
// advancing cursor past the find that gave it; nullopt at the end. A find that is itself a
// working primary (its $MFT starts with "FILE" and an identical boot sector follows its
// end) is never taken for a backup.
std::optional<LostPartition> next_ntfs_backup_volume(size_t& cursor, const std::vector<LostPartition>& finds,
                                                     const BlockSource& source);

// True when the NTFS boot sector at offset describes a volume that reads as one: its $MFT
// record 0 begins with "FILE" and the backup boot sector at its end equals it.
bool is_working_ntfs_primary(const BlockSource& source, uint64_t offset, uint64_t size);

}  // namespace vl::storage
