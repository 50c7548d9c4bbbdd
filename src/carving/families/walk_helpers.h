// Small helpers shared by the family walks: streamed CRC-32, byte comparisons and saturating sums.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "carving/reader.h"

namespace vl::carving::walk {

// CRC-32 (the gzip and zlib polynomial) of [pos, pos + len), streamed through the reader's
// windows and continued from crc; nothing when a byte cannot be read.
std::optional<uint32_t> stream_crc32(BoundedReader& reader, uint64_t pos, uint64_t len, uint32_t crc = 0);
uint32_t crc32_of(std::span<const uint8_t> bytes, uint32_t crc = 0);

inline bool bytes_equal(std::span<const uint8_t> bytes, size_t at, std::string_view text) {
  return at <= bytes.size() && bytes.size() - at >= text.size() && std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

inline bool reader_has(BoundedReader& reader, uint64_t pos, std::string_view text) {
  auto b = reader.read_bytes(pos, text.size());
  return b && std::memcmp(b->data(), text.data(), text.size()) == 0;
}

inline uint16_t le16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
inline uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) | (static_cast<uint32_t>(b[at + 2]) << 16) |
         (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline uint64_t le64(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint64_t>(le32(b, at)) | (static_cast<uint64_t>(le32(b, at + 4)) << 32);
}
inline uint16_t be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
inline uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
         (static_cast<uint32_t>(b[at + 2]) << 8) | static_cast<uint32_t>(b[at + 3]);
}
inline uint64_t be64(std::span<const uint8_t> b, size_t at) {
  return (static_cast<uint64_t>(be32(b, at)) << 32) | be32(b, at + 4);
}

// a + b, or nothing when the sum does not fit in 64 bits.
inline std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline uint64_t saturating_add(uint64_t a, uint64_t b) { return checked_add(a, b).value_or(UINT64_MAX); }
inline uint64_t saturating_mul(uint64_t a, uint64_t b) { return checked_mul(a, b).value_or(UINT64_MAX); }

inline std::string counter(std::string_view name, uint64_t value) { return std::string(name) + std::to_string(value); }

}  // namespace vl::carving::walk
