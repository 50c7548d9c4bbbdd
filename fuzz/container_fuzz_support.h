// Shared by the container fuzz targets: a bounded read pass over whatever source the
// reader opened (the in-memory image file is fuzz_source.h).
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "domain/block_source.h"
#include "fuzz_source.h"

namespace vl::fuzz {

// Reads the start, the end, a few spots picked from `seed` and one read straddling the
// end; every result, success or error, is fine as long as nothing crashes.
inline void exercise(const BlockSource& src, uint64_t seed) {
  std::vector<uint8_t> buf(256 * 1024);
  const uint64_t len = src.len();
  const uint64_t spots[] = {0, len / 2, len > 4096 ? len - 4096 : 0, len > 100 ? len - 100 : 0,
                            len ? seed % len : 0, len ? (seed >> 17) % len : 0, len};
  for (uint64_t at : spots) {
    auto r = src.read_at(at, buf);
    if (r && *r > buf.size()) __builtin_trap();
  }
  auto small = std::span(buf).first(777);
  (void)src.read_at(len ? (seed * 2654435761u) % len : 0, small);
}

inline uint64_t seed_of(const uint8_t* data, size_t size) {
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < std::min<size_t>(size, 64); ++i) h = (h ^ data[i]) * 1099511628211ULL;
  return h;
}

}  // namespace vl::fuzz
