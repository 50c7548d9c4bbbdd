// VHDX virtual disks, read-only, with the log replayed in memory only. open_vhdx is
// declared in storage/formats.h; this header holds the log replay and its limits.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "domain/block_source.h"
#include "domain/error.h"
#include "storage/formats.h"

namespace vl::storage {

using VhdxGuid = std::array<uint8_t, 16>;

// The whole log is read into memory for the replay: at most 256 MiB.
inline constexpr uint64_t kVhdxMaxLogBytes = 268'435'456;
// A replayed log may grow the container by at most this much beyond the file.
inline constexpr uint64_t kVhdxMaxLogGrowth = 268'435'456;
// Checksumming log entries costs at most this many times the log length in total. A
// healthy log's entries lie side by side in the ring, so it needs about one log length;
// a crafted log of overlapping giant entries would otherwise cost 65,536 × 256 MiB.
inline constexpr uint64_t kVhdxLogWorkFactor = 4;
// Steps taken while following sequences through the ring, summed over every start.
inline constexpr uint64_t kVhdxMaxLogChainSteps = 1ULL << 25;
// Writes kept from the active sequence (each data sector costs 4 KiB).
inline constexpr size_t kVhdxMaxReplayedWrites = 131'072;

// One write taken from the log: a zero range (data empty) or one 4 KiB data sector.
struct ReplayedWrite {
  uint64_t file_offset = 0;
  uint64_t length = 0;
  std::vector<uint8_t> data;
};

struct VhdxLogReplay {
  std::vector<ReplayedWrite> writes;
  uint64_t container_length = 0;
};

// Replays the log of `file` in memory. `cancel`, when given, is polled while the ring is
// searched. Refusals are NotSupported "vhdx_log_needs_replay: ..." messages.
[[nodiscard]]
Result<VhdxLogReplay> replay_vhdx_log(const BlockSource& file, const VhdxGuid& log_guid, uint16_t log_version,
                                      uint32_t log_length, uint64_t log_offset,
                                      const CancelFlag* cancel = nullptr);

// open_vhdx with a cancellation flag polled during the log replay.
[[nodiscard]]
Result<std::unique_ptr<BlockSource>> open_vhdx_cancellable(std::unique_ptr<BlockSource> file,
                                                           const CancelFlag* cancel);

}  // namespace vl::storage
