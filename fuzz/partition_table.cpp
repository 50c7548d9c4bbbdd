// Partition maps and the lost-partition search over arbitrary disk bytes. The first byte
// picks the sector size the source reports (512 or 4,096); the rest is the disk.
#include <cstring>

#include "storage/partition/partition_table.h"

namespace {
class BytesSource final : public vl::BlockSource {
 public:
  BytesSource(const uint8_t* data, size_t size, uint32_t sector) : data_(data), size_(size), sector_(sector) {}
  std::string description() const override { return "fuzz"; }
  uint64_t len() const override { return size_; }
  uint32_t sector_size() const override { return sector_; }
  vl::Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset >= size_) return size_t{0};
    const size_t n = std::min<uint64_t>(buf.size(), size_ - offset);
    std::memcpy(buf.data(), data_ + offset, n);
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  uint32_t sector_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (4u << 20)) return 0;
  const uint32_t sector = (data[0] & 1) ? 4096 : 512;
  const bool deep = (data[0] & 2) != 0;
  BytesSource src(data + 1, size - 1, sector);
  auto parts = vl::storage::read_disk_partitions(src);
  if (parts) {
    for (const auto& p : *parts) {
      if (p.offset >= src.len() || p.length > src.len() - p.offset) __builtin_trap();
    }
  }
  auto lost = vl::storage::find_lost_partitions(src, deep, {{0, src.len()}}, vl::CancelFlag(), nullptr);
  if (!lost) __builtin_trap();
  for (size_t i = 1; i < lost->size(); ++i) {
    if ((*lost)[i - 1].offset > (*lost)[i].offset) __builtin_trap();
  }
  return 0;
}
