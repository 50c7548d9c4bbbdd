// An in-memory read-only source for the fuzz targets.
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

}  // namespace vl::fuzz
