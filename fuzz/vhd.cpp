// The VHD reader over arbitrary bytes: opening either fails cleanly or gives a source whose
// reads (at the start, across block boundaries, at the end) fail cleanly or fill the buffer.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/formats.h"

namespace {

class Bytes final : public vl::BlockSource {
 public:
  Bytes(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
  std::string description() const override { return "image:fuzz"; }
  uint64_t len() const override { return bytes_.size(); }
  vl::Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset >= bytes_.size()) return size_t{0};
    const size_t n = std::min<uint64_t>(buf.size(), bytes_.size() - offset);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, buf.begin());
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto vhd = vl::storage::open_vhd(std::make_unique<Bytes>(data, size));
  if (!vhd) return 0;
  const vl::BlockSource& src = **vhd;
  const uint64_t len = src.len();
  std::vector<uint8_t> buf(8192);
  for (uint64_t offset : {uint64_t{0}, uint64_t{4096 - 100}, len / 2, len / 2 + 511, len > 8192 ? len - 8192 : 0,
                          len > 100 ? len - 100 : 0, len}) {
    auto got = src.read_at(offset, buf);
    if (got && *got > buf.size()) __builtin_trap();
  }
  return 0;
}
