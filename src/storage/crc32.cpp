#include "storage/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace vl::storage {

uint32_t crc32_of(std::span<const uint8_t> bytes, uint32_t crc) {
  uLong value = crc;
  // zlib counts in uInt; longer spans are fed in slices.
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), std::numeric_limits<uInt>::max());
    value = ::crc32(value, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<uint32_t>(value);
}

}  // namespace vl::storage
