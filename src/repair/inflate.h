// The one tolerant DEFLATE decoder of the repair code: it hands back everything a damaged,
// cut or over-long stream decodes to, within the caller's output limit, and fails only when
// cancelled.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/error.h"

namespace vl::repair {

struct InflateOutcome {
  std::vector<uint8_t> data;        // kept output (empty unless kept); never longer than the limit
  std::optional<std::string> error; // the decompressor reported a failure
  uint64_t consumed = 0;            // compressed bytes consumed over all pieces
  uint64_t produced = 0;            // min(output, limit), or limit + 1 when more would follow
  uint32_t crc32 = 0;               // CRC-32 of the counted output
  bool finished = false;            // end of stream reached (and, for zlib, a good Adler-32)
  bool limit_hit = false;           // more than limit bytes would follow; decoding stopped
};

inline constexpr size_t kInflateScratchBytes = 32'768;
inline constexpr uint64_t kInflateCancelPeriod = 64;

// Decodes the pieces, read in order as one stream: raw DEFLATE, or a zlib stream when `zlib`.
Result<InflateOutcome> inflate_tolerant(std::span<const std::span<const uint8_t>> pieces, bool zlib, uint64_t limit,
                                        bool keep, const CancelFlag& cancel);
// A stream held in one piece.
Result<InflateOutcome> inflate_tolerant(std::span<const uint8_t> input, bool zlib, uint64_t limit, bool keep,
                                        const CancelFlag& cancel);

// The CRC-32 of ZIP, gzip and PNG, continued from crc.
uint32_t crc32_of(std::span<const uint8_t> bytes, uint32_t crc = 0);

}  // namespace vl::repair
