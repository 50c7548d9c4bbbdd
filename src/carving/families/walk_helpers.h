// Small helpers shared by the family walks: streamed CRC-32 and reader comparisons.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "carving/reader.h"
#include "domain/byte_match.h"
#include "domain/bytes.h"
#include "storage/crc32.h"

namespace vl::carving::walk {

// CRC-32 (the gzip and zlib polynomial) of [pos, pos + len), streamed through the reader's
// windows and continued from crc; nothing when a byte cannot be read.
std::optional<uint32_t> stream_crc32(BoundedReader& reader, uint64_t pos, uint64_t len, uint32_t crc = 0);
using storage::crc32_of;

inline bool reader_has(BoundedReader& reader, uint64_t pos, std::string_view text) {
  auto b = reader.read_bytes(pos, text.size());
  return b && std::memcmp(b->data(), text.data(), text.size()) == 0;
}

// The field loads, byte matches and checked arithmetic are domain's, named here for the walks.
using vl::bytes_equal;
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
