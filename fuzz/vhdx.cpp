// VHDX headers, region tables, metadata, BAT and log. A VHDX image is at least 320 KiB
// with its structures at fixed offsets, so the input is a list of patches onto a 5 MiB
// zero image: records of {u8 target, u8 page, u16 little-endian length, bytes}, written
// at the target's offset + page × 4 KiB and cut at the end of the target's area.
// Targets: 0 file identifier, 1 and 2 the headers, 3 and 4 the region tables, 5 the log
// (at 1 MiB), 6 the BAT (at 2 MiB), 7 the metadata region (at 3 MiB), 8 the first
// payload block (at 4 MiB), each patched in its first 256 KiB. Unless the last input
// byte is odd, the checksums of the headers, the region tables and a log entry at the
// start of the log are fixed up, so the fuzzer gets past them. Only the areas an input touches hold memory.
#include <array>

#include "container_fuzz_support.h"
#include "storage/crc32c.h"
#include "storage/vhdx.h"

namespace {

struct Area {
  uint64_t offset;
  uint64_t size;
};
// The log, BAT, metadata and payload areas hold only their first 256 KiB of patches (the
// rest of each MiB reads as zeros): zeroing and faulting in four MiB per input made the
// target slow without reaching deeper.
constexpr uint64_t kWindow = 256 * 1024;
constexpr std::array<Area, 9> kAreas = {{{0, 65536},
                                         {65536, 65536},
                                         {131072, 65536},
                                         {196608, 65536},
                                         {262144, 65536},
                                         {1 << 20, kWindow},
                                         {2 << 20, kWindow},
                                         {3 << 20, kWindow},
                                         {4 << 20, kWindow}}};
constexpr uint64_t kImageBytes = 5 << 20;

class PatchedImage final : public vl::BlockSource {
 public:
  std::vector<uint8_t>& area(size_t i) {
    if (areas_[i].empty()) areas_[i].assign(kAreas[i].size, 0);
    return areas_[i];
  }
  std::string description() const override { return "fuzz"; }
  uint64_t len() const override { return kImageBytes; }
  vl::Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset >= kImageBytes) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), kImageBytes - offset));
    std::memset(buf.data(), 0, n);
    for (size_t i = 0; i < kAreas.size(); ++i) {
      if (areas_[i].empty()) continue;
      const uint64_t a = std::max(offset, kAreas[i].offset);
      const uint64_t b = std::min(offset + n, kAreas[i].offset + kAreas[i].size);
      if (a < b) std::memcpy(buf.data() + (a - offset), areas_[i].data() + (a - kAreas[i].offset), b - a);
    }
    return n;
  }

 private:
  std::array<std::vector<uint8_t>, kAreas.size()> areas_;
};

void reseal(std::vector<uint8_t>& b, size_t n) {
  if (b.size() < n) return;
  const uint32_t c = vl::storage::crc32c_update(std::span(b).first(n));
  for (size_t i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(c >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto image = std::make_unique<PatchedImage>();
  size_t i = 0;
  while (i + 4 <= size) {
    const size_t target = data[i] % kAreas.size();
    const uint64_t at = uint64_t{data[i + 1]} * 4096;
    const size_t n = std::min<size_t>(static_cast<size_t>(data[i + 2] | (data[i + 3] << 8)), size - i - 4);
    if (at < kAreas[target].size) {
      auto& area = image->area(target);
      std::memcpy(area.data() + at, data + i + 4, std::min<uint64_t>(n, area.size() - at));
    }
    i += 4 + n;
  }
  if (size == 0 || (data[size - 1] & 1) == 0) {
    auto& log = image->area(5);
    const uint32_t entry =
        static_cast<uint32_t>(log[8] | (log[9] << 8) | (log[10] << 16)) | (static_cast<uint32_t>(log[11]) << 24);
    if (entry >= 64 && entry <= log.size()) reseal(log, entry);
    reseal(image->area(1), 4096);
    reseal(image->area(2), 4096);
    reseal(image->area(3), 65536);
    reseal(image->area(4), 65536);
  }
  auto src = vl::storage::open_vhdx(std::move(image));
  if (src) {
    vl::fuzz::exercise(**src, vl::fuzz::seed_of(data, size));
    vl::fuzz::check_consistent_reads(**src, vl::fuzz::seed_of(data, size));
  }
  return 0;
}
