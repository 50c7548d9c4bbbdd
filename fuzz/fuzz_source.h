// An in-memory read-only source for the fuzz targets.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "domain/block_source.h"

namespace vl::fuzz {

// Holds its own copy of the input and serves reads from it, answering a read at or past the end
// with zero bytes, not an error.
class BytesSource final : public BlockSource {
 public:
  explicit BytesSource(std::vector<uint8_t> bytes, uint32_t sector = 512)
      : bytes_(std::move(bytes)), sector_(sector) {}
  BytesSource(const uint8_t* data, size_t size, uint32_t sector = 512)
      : BytesSource(std::vector<uint8_t>(data, data + size), sector) {}
  std::string description() const override { return "fuzz"; }
  uint64_t len() const override { return bytes_.size(); }
  uint32_t sector_size() const override { return sector_; }
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset >= bytes_.size()) return size_t{0};
    // Cut to what is left: with 1,000 bytes held, 512 asked for at 800 gives 200. The check above
    // keeps the subtraction from wrapping.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes_.size() - offset));
    std::memcpy(buf.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
  // Only reported to callers; reads are not held to its alignment.
  uint32_t sector_;
};

}  // namespace vl::fuzz
