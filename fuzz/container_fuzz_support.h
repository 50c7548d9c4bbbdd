// Shared by the container fuzz targets: a bounded read pass over whatever source the
// reader opened (the in-memory image file is fuzz_source.h).
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "domain/block_source.h"
#include "support/memory_source.h"

namespace vl::fuzz {

// Reads the start, the end, a few spots picked from `seed` and one read straddling the
// end; every result, success or error, is fine as long as nothing crashes.
inline void exercise(const BlockSource& src, uint64_t seed) {
  // One buffer for every input: allocating and zeroing 256 KiB per input cost more than
  // most readers' own work.
  static std::vector<uint8_t> buf(256 * 1024);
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

// The same window read twice more, in one call and in odd-sized pieces that fall across the
// reader's cluster, grain and block boundaries: where both readings succeed their bytes must
// agree, so a reader that maps a piece wrongly depending on how a read is cut is caught, not
// only one that crashes. A read at the end gives 0 bytes.
inline void check_consistent_reads(const BlockSource& src, uint64_t seed) {
  constexpr size_t kWindow = 24 * 1024;
  constexpr size_t kPiece = 1531;
  const uint64_t len = src.len();
  if (auto at_end = std::vector<uint8_t>(16); len > 0) {
    auto r = src.read_at(len, at_end);
    if (r && *r != 0) __builtin_trap();
  }
  if (len == 0) return;
  const uint64_t at = (seed >> 7) % len;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(kWindow, len - at));
  std::vector<uint8_t> whole(n), pieces(n);
  auto one = src.read_at(at, whole);
  if (!one || *one != n) return;
  for (size_t done = 0; done < n;) {
    const size_t want = std::min(kPiece, n - done);
    auto r = src.read_at(at + done, std::span(pieces).subspan(done, want));
    if (!r || *r == 0) return;
    if (*r > want) __builtin_trap();
    done += *r;
  }
  if (whole != pieces) __builtin_trap();
}

inline uint64_t seed_of(const uint8_t* data, size_t size) {
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < std::min<size_t>(size, 64); ++i) h = (h ^ data[i]) * 1099511628211ULL;
  return h;
}

}  // namespace vl::fuzz
