// File sizes checked against what the volume can hold.
#pragma once

#include <cstdint>

#include "domain/records.h"

namespace vl::fs {

// A trailing zero-filled extent that makes the file larger than its whole volume is a size
// that no allocation supports (one flipped high bit of a recorded size gives terabytes):
// it is dropped, the size estimate becomes the bytes that remain, and the candidate gets
// "data_length_exceeds_volume". Returns whether it did.
bool drop_zero_fill_beyond_volume(RecoveryCandidate& candidate, uint64_t volume_bytes);

}  // namespace vl::fs
