// The E01 segment walk and chunk-table parse over arbitrary bytes: sections, tables and the
// located chunk are either refused or lie inside the segment.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/e01.h"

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
  Bytes segment(data, size);
  for (uint64_t wanted : {uint64_t{0}, uint64_t{1}, uint64_t{63}, uint64_t{1} << 40}) {
    auto scan = vl::storage::scan_e01_segment(segment, 0, wanted);
    if (!scan || !scan->found) continue;
    const auto& loc = *scan->found;
    if (loc.offset >= size || loc.stored_size > size - loc.offset || loc.stored_size == 0) __builtin_trap();
  }
  return 0;
}
