// Fuzzes the HFS+ B-tree node splitting and, with the input as a whole tree fork, the header
// reader and the cycle-bounded leaf walk.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "domain/block_source.h"
#include "fs/hfsplus/hfsplus.h"

namespace {

class BytesSource final : public vl::BlockSource {
 public:
  explicit BytesSource(std::span<const uint8_t> d) : d_(d) {}
  std::string description() const override { return "fuzz"; }
  uint64_t len() const override { return d_.size(); }
  uint32_t sector_size() const override { return 512; }
  vl::Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset >= d_.size()) return size_t{0};
    const size_t n = std::min<uint64_t>(buf.size(), d_.size() - offset);
    std::memcpy(buf.data(), d_.data() + offset, n);
    return n;
  }

 private:
  std::span<const uint8_t> d_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::fs::hfsplus;
  const std::span<const uint8_t> bytes(data, size);
  (void)btree_record_ranges(bytes);
  (void)btree_free_space(bytes);
  BytesSource src(bytes);
  HfsReader reader{src, 0, 0, 0, 4, false};
  const HfsForkMap fork{{{0, 0, size}}, size, true};
  auto tree = read_btree_header(reader, fork);
  if (auto* t = std::get_if<HfsBTree>(&tree)) (void)walk_btree_leaves(*t, reader, vl::CancelFlag{});
  return 0;
}
