// Little-endian field access for NTFS structures. Callers check bounds first.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

namespace vl::fs::ntfs {

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t le64(const uint8_t* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

inline constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

inline uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}
inline bool add_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_add_overflow(a, b, &out); }
inline bool mul_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }

inline bool is_pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A file reference: record number in the low 48 bits, sequence number in the high 16.
inline constexpr uint64_t kRecordNumberMask = 0x0000FFFFFFFFFFFFull;
inline uint64_t ref_record(uint64_t ref) { return ref & kRecordNumberMask; }
inline uint16_t ref_sequence(uint64_t ref) { return static_cast<uint16_t>(ref >> 48); }

}  // namespace vl::fs::ntfs
