// The scan of one part of a carving run's range, chunk by chunk: every file-start position
// is looked up in the run's row index, confirmed hits are resolved and reported.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "carving/context.h"
#include "carving/hit.h"

namespace vl::carving {

inline constexpr uint64_t kReadBlockSize = 65'536;
inline constexpr uint64_t kCancelCheckPositions = 4096;

// How a read of the source went, as the consecutive-failure rule sees it. A block the source
// could not read counts towards an unstable device; a block whose data the source knows to be
// absent or damaged (a missing image segment, a corrupt compressed cluster) is a read error
// but says nothing about the device, so it neither grows nor ends a run of failures.
enum class BlockState : uint8_t { Good, Failed, Absent };

// The read errors and the run of consecutive failed blocks of a scan that reads the source in
// order. Blocks are 64 KiB on a grid fixed to the source, each counted once however often it
// is read again (the overlap of chunks, rescans), so that the count is the same whichever
// tasks read the source and in which chunks.
struct BlockAccount {
  uint64_t read_errors = 0;
  uint64_t consecutive = 0;
  uint64_t next_block = 0;  // blocks below this index were counted
  bool unstable = false;

  // Counts the blocks [first, first + count) not counted before; once the failures in a row
  // exceed max_failures the account is unstable and counts no further block. Returns how many
  // blocks it counted.
  uint64_t add(BlockState state, uint64_t first, uint64_t count, uint64_t max_failures);
};

// What a task scanning one span keeps of its reads, in scan order, so that the merge can count
// them as one sequential scan would (chunk_start: the first position of the chunk that read
// the blocks; position: the position whose resolution read with errors; hit: the index of the
// span's next hit record).
struct ReadEvent {
  enum class Type : uint8_t { Blocks, Resolution, Hit };
  Type type = Type::Blocks;
  BlockState state = BlockState::Good;
  uint64_t key = 0;    // chunk_start, position, or the hit's index
  uint64_t first = 0;  // first block (Blocks)
  uint64_t count = 0;  // blocks (Blocks) or read errors (Resolution)
};

struct RangeOutcome {
  uint64_t position = 0;  // where the scan stopped, between from and to
  uint64_t read_errors = 0;
  bool cancelled = false;
  bool unstable = false;  // the failures in a row of this call exceeded the maximum
  bool stopped = false;   // the hit callback said stop
};

// Answers whether the scan goes on.
using HitCallback = std::function<bool(HitRecord&&)>;

// log: when given, every block counted, every resolution that met read errors and every hit
// is appended to it in scan order.
RangeOutcome carve_range(CarveContext& context, uint64_t from, uint64_t to, const HitCallback& on_hit,
                         std::vector<ReadEvent>* log = nullptr);

// The chunk grid of a run: chunks end at multiples of the chunk size from the run's first
// position, so that a scan entering anywhere reads the same chunks as any other.
uint64_t chunk_end_after(const CarveContext& context, uint64_t position);

}  // namespace vl::carving
