// CRC-32 with the polynomial of ZIP, gzip, PNG and GPT.
#pragma once

#include <cstdint>
#include <span>

namespace vl::storage {

// The CRC-32 of bytes, continued from crc (0 to start).
uint32_t crc32_of(std::span<const uint8_t> bytes, uint32_t crc = 0);

}  // namespace vl::storage
