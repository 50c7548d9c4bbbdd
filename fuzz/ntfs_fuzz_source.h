// The fuzz input as a read-only source, for the NTFS targets.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "domain/block_source.h"

namespace vl::fuzz {

// Serves reads from the caller's bytes without copying them, so those bytes must outlive the
// object.
class BytesSource final : public BlockSource {
 public:
  BytesSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  std::string description() const override { return "fuzz"; }
  uint64_t len() const override { return size_; }
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset >= size_) return size_t{0};
    // The check above keeps the subtraction from wrapping; with 100 bytes, reading 16 at offset 90
    // gives 10.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - offset));
    std::memcpy(buf.data(), data_ + offset, n);
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace vl::fuzz
