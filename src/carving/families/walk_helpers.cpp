/*
 * Feeds a CRC-32 one reader window at a time, clipping the last window to the range, so a long
 * range needs no buffer of its own length.
 */
#include "carving/families/walk_helpers.h"

#include <algorithm>
#include <limits>

namespace vl::carving::walk {

std::optional<uint32_t> stream_crc32(BoundedReader& reader, uint64_t pos, uint64_t len, uint32_t crc) {
  auto end = checked_add(pos, len);
  if (!end) return std::nullopt;
  while (pos < *end) {
    auto w = reader.window_at(pos);
    if (!w) return std::nullopt;
    const uint64_t n = std::min<uint64_t>(w->size(), *end - pos);
    crc = crc32_of(w->first(static_cast<size_t>(n)), crc);
    pos += n;
  }
  return crc;
}

}  // namespace vl::carving::walk
