#include "storage/crc32.h"

#include "storage/zlib_sliced.h"

namespace vl::storage {

uint32_t crc32_of(std::span<const uint8_t> bytes, uint32_t crc) { return zlib_checksum_sliced(::crc32, bytes, crc); }

}  // namespace vl::storage
