// JPEG fragment reassembly: a resumable streaming structure check and the candidate split
// points of a two-fragment search.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vl::carving {

struct JpegStreamChecker {
  std::optional<uint64_t> first_break;
  uint8_t state = 0;
  uint8_t length_high = 0;
  uint32_t remaining = 0;
  uint64_t position = 0;
  bool frame_seen = false;
  bool scan_seen = false;
  bool progressive = false;
  uint8_t marker = 0;

  friend bool operator==(const JpegStreamChecker&, const JpegStreamChecker&) = default;
};

struct StreamVerdict {
  enum class Kind : uint8_t { Incomplete, EndOfImage, Broken };
  Kind kind = Kind::Incomplete;
  uint64_t position = 0;  // after EOI, or the breaking byte

  friend bool operator==(const StreamVerdict&, const StreamVerdict&) = default;
};

// Consumes the bytes in order from the checker's state.
StreamVerdict feed_jpeg_stream(JpegStreamChecker& checker, std::span<const uint8_t> bytes);

// Appends up to count positions p (relative to base) with base + p a multiple of granule,
// descending from the limit and above lower, that the list does not hold yet.
void push_split_candidates(uint64_t base, uint64_t granule, uint64_t limit, uint32_t count, uint64_t lower,
                           std::vector<uint64_t>& list);

}  // namespace vl::carving
