// Little- and big-endian field loads and checked or saturating arithmetic for structures read
// from media, where every size and offset is untrusted. Loads come in two forms: from a span
// at an index, and from a pointer whose bounds the caller has checked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

namespace vl {

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t le64(const uint8_t* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t be64(const uint8_t* p) { return (static_cast<uint64_t>(be32(p)) << 32) | be32(p + 4); }

inline uint16_t le16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] | (d[at + 1] << 8)); }
inline uint32_t le32(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint32_t>(d[at]) | (static_cast<uint32_t>(d[at + 1]) << 8) |
         (static_cast<uint32_t>(d[at + 2]) << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}
inline uint64_t le64(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint64_t>(le32(d, at)) | (static_cast<uint64_t>(le32(d, at + 4)) << 32);
}
inline uint16_t be16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>((d[at] << 8) | d[at + 1]); }
inline uint32_t be32(std::span<const uint8_t> d, size_t at) {
  return (static_cast<uint32_t>(d[at]) << 24) | (static_cast<uint32_t>(d[at + 1]) << 16) |
         (static_cast<uint32_t>(d[at + 2]) << 8) | static_cast<uint32_t>(d[at + 3]);
}
inline uint64_t be64(std::span<const uint8_t> d, size_t at) {
  return (static_cast<uint64_t>(be32(d, at)) << 32) | be32(d, at + 4);
}

// Checked arithmetic answers one question, "does the result fit?": add_ok and mul_ok store
// a + b (a × b) in out and return true when it fits, false on overflow (out then holds the
// wrapped value and must not be used); checked_add and checked_mul give the result or nothing.
inline bool add_ok(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
inline bool mul_ok(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
inline std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (!add_ok(a, b, r)) return std::nullopt;
  return r;
}
inline std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (!mul_ok(a, b, r)) return std::nullopt;
  return r;
}

// Saturating forms: the result, or UINT64_MAX when it does not fit.
inline uint64_t sat_add(uint64_t a, uint64_t b) { return checked_add(a, b).value_or(std::numeric_limits<uint64_t>::max()); }
inline uint64_t sat_mul(uint64_t a, uint64_t b) { return checked_mul(a, b).value_or(std::numeric_limits<uint64_t>::max()); }

// The last N bytes of everything fed so far, for a check that looks across the ends of the
// runs a stream comes in.
template <size_t N>
class LastBytes {
 public:
  void feed(std::span<const uint8_t> run) {
    if (run.size() >= N) {
      std::copy_n(run.end() - static_cast<std::ptrdiff_t>(N), N, held_);
      size_ = N;
      return;
    }
    const size_t keep = std::min(size_, N - run.size());
    std::memmove(held_, held_ + size_ - keep, keep);
    std::copy(run.begin(), run.end(), held_ + keep);
    size_ = keep + run.size();
  }
  std::span<const uint8_t> bytes() const { return {held_, size_}; }
  void clear() { size_ = 0; }

 private:
  uint8_t held_[N] = {};
  size_t size_ = 0;
};

inline bool is_pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace vl
