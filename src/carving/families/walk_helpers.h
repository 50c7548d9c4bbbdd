// Small helpers shared by the family walks: streamed CRC-32 and byte comparisons.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "carving/reader.h"
#include "domain/bytes.h"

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

// The field loads and checked arithmetic are domain/bytes.h's, named here for the walks.
using vl::be16;
using vl::be32;
using vl::be64;
using vl::checked_add;
using vl::checked_mul;
using vl::le16;
using vl::le32;
using vl::le64;
using vl::sat_add;
using vl::sat_mul;

inline std::string counter(std::string_view name, uint64_t value) { return std::string(name) + std::to_string(value); }

}  // namespace vl::carving::walk
