// The data of NTFS-compressed files: compression units that are absent (zeros), stored as
// they are, or LZNT1-compressed, decompressed whole into the candidate's inline data.
#pragma once

#include <cstdint>
#include <vector>

#include "fs/ntfs/candidates.h"
#include "fs/ntfs/volume.h"

namespace vl::fs::ntfs {

// Decompressed bytes per scan, over all files.
inline constexpr uint64_t kDecompressionBudget = 0x20000000;
inline constexpr uint64_t kMaxCompressionUnitSize = 0x400000;

// The whole decompressed stream of data_size bytes (zeros from valid_size on).
[[nodiscard]]
Result<std::vector<uint8_t>> decompress_compressed_stream(const NtfsVolume& volume, const std::vector<DataRun>& runs,
                                                          uint64_t data_size, uint64_t valid_size,
                                                          uint8_t compression_unit);

// The emission-pass step: inline data and reasons for a pending compressed file; budget is
// the scan's count of decompressed bytes.
void decompress_pending(PendingCandidate& pending, const NtfsVolume& volume, uint64_t& budget);

}  // namespace vl::fs::ntfs
