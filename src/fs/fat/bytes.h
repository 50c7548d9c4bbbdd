// Little-endian field access and saturating arithmetic for on-disk FAT structures.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

namespace vl::fs::fat {

// No bounds check: the caller must make sure that at + 1 lies inside d.
inline uint16_t le16(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
}
// Each byte is widened before its shift, so a top byte of 0x80 or more never reaches the sign bit
// of an int.
inline uint32_t le32(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint32_t>(d[at]) | (static_cast<uint32_t>(d[at + 1]) << 8) |
         (static_cast<uint32_t>(d[at + 2]) << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}
// Compares against max - a, which can't wrap, before adding.
inline uint64_t sat_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}
// The test for a != 0 also guards the division.
inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}
// a + b, or false on overflow.
inline bool add_ok(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
inline bool mul_ok(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace vl::fs::fat
