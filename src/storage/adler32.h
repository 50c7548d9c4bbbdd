// Adler-32, the checksum of zlib streams (and of EWF chunks).
#pragma once

#include <cstdint>
#include <span>

namespace vl::storage {

// The Adler-32 of bytes, continued from adler (1 to start).
uint32_t adler32_of(std::span<const uint8_t> bytes, uint32_t adler = 1);

}  // namespace vl::storage
