// Shared by the container fuzz targets: an in-memory image file, and a bounded read
// pass over whatever source the reader opened.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "domain/block_source.h"

namespace vl::fuzz {

class BytesSource final : public BlockSource {
 public:
  explicit BytesSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::string description() const override { return "fuzz"; }
  uint64_t len() const override { return bytes_.size(); }
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset >= bytes_.size()) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes_.size() - offset));
    std::memcpy(buf.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
};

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
