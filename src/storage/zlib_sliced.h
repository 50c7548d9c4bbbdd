// zlib counts lengths in uInt: a checksum over a longer span is fed to it in slices.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>

namespace vl::storage {

// `update` is zlib's crc32 or adler32.
inline uint32_t zlib_checksum_sliced(uLong (*update)(uLong, const Bytef*, uInt), std::span<const uint8_t> bytes,
                                     uint32_t start) {
  uLong value = start;
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), std::numeric_limits<uInt>::max());
    value = update(value, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<uint32_t>(value);
}

}  // namespace vl::storage
