// CRC-32C (Castagnoli), the checksum of VHDX headers, region tables and log entries.
#pragma once

#include <cstdint>
#include <span>

namespace vl::storage {

// Continues a CRC-32C over more bytes. Start with crc = 0 and pass the previous result
// to continue; the result is the standard reflected checksum (initial value and final
// XOR all ones are applied inside).
uint32_t crc32c_extend(uint32_t crc, std::span<const uint8_t> bytes);

// The table-driven form that machines without SSE4.2 use; it gives the same results.
uint32_t crc32c_extend_portable(uint32_t crc, std::span<const uint8_t> bytes);

// The same over `count` zero bytes.
uint32_t crc32c_extend_zeros(uint32_t crc, uint64_t count);

inline uint32_t crc32c(std::span<const uint8_t> bytes) { return crc32c_extend(0, bytes); }

// The checksum of a structure whose bytes 4 to 7 hold its own checksum: computed over
// all its bytes with those four taken as zero. Shorter than 8 bytes: the plain checksum.
uint32_t crc32c_update(std::span<const uint8_t> bytes);

}  // namespace vl::storage
