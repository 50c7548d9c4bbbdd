// Adler-32, the checksum of zlib streams (and of EWF chunks). The program's own sums also stand
// in for zlib's adler32 and adler32_z (see adler32.cpp).
#pragma once

#include <cstdint>
#include <span>

namespace vl::storage {

// The Adler-32 of bytes, continued from adler (1 to start).
uint32_t adler32_of(std::span<const uint8_t> bytes, uint32_t adler = 1);

// The same without the processor's vector instructions: what adler32_of does on a processor
// without AVX2.
uint32_t adler32_portable(std::span<const uint8_t> bytes, uint32_t adler = 1);

}  // namespace vl::storage
