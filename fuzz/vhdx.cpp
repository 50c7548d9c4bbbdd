// VHDX headers, region tables, metadata, BAT and log. A VHDX image is at least 320 KiB
// with its structures at fixed offsets, so the input is a list of patches onto a 5 MiB
// zero image: records of {u8 target, u8 page, u16 little-endian length, bytes}, written
// at the target's offset + page × 4 KiB and cut at the end of the target's area.
// Targets: 0 file identifier, 1 and 2 the headers, 3 and 4 the region tables, 5 the log
// (at 1 MiB), 6 the BAT (at 2 MiB), 7 the metadata region (at 3 MiB), 8 the first
// payload block (at 4 MiB), each patched in its first 256 KiB. Unless the last input
// byte is odd, the checksums of the headers, the region tables and a log entry at the
// start of the log are fixed up, so the fuzzer gets past them. Only the bytes an input wrote
// are read from the areas; the rest of the image reads as zeros.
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

// The areas' bytes, allocated once and zeroed again before each input only as far as the
// previous input wrote: allocating and zeroing them for every input cost more than the read.
class Areas {
 public:
  Areas() {
    for (size_t i = 0; i < kAreas.size(); ++i) bytes_[i].assign(kAreas[i].size, 0);
  }
  void clear() {
    for (size_t i = 0; i < kAreas.size(); ++i) {
      std::memset(bytes_[i].data(), 0, dirty_[i]);
      dirty_[i] = 0;
    }
  }
  // n bytes of area i from `from` on, to be written (from + n is within the area).
  uint8_t* write(size_t i, size_t from, size_t n) {
    dirty_[i] = std::max(dirty_[i], from + n);
    return bytes_[i].data() + from;
  }
  const std::vector<uint8_t>& bytes(size_t i) const { return bytes_[i]; }
  // Beyond this every byte of area i is zero.
  size_t dirty(size_t i) const { return dirty_[i]; }

 private:
  std::array<std::vector<uint8_t>, kAreas.size()> bytes_;
  std::array<size_t, kAreas.size()> dirty_{};
};

Areas& areas() {
  static Areas a;
  return a;
}

class PatchedImage final : public vl::BlockSource {
 public:
  std::string description() const override { return "fuzz"; }
  uint64_t len() const override { return kImageBytes; }
  [[nodiscard]] vl::Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset >= kImageBytes) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), kImageBytes - offset));
    std::memset(buf.data(), 0, n);
    const Areas& a = areas();
    for (size_t i = 0; i < kAreas.size(); ++i) {
      const uint64_t from = std::max(offset, kAreas[i].offset);
      const uint64_t to = std::min(offset + n, kAreas[i].offset + a.dirty(i));
      if (from < to) std::memcpy(buf.data() + (from - offset), a.bytes(i).data() + (from - kAreas[i].offset), to - from);
    }
    return n;
  }
};

void reseal(size_t area, size_t n) {
  Areas& a = areas();
  if (a.bytes(area).size() < n) return;
  const uint32_t c = vl::storage::crc32c_update(std::span(a.bytes(area)).first(n));
  uint8_t* field = a.write(area, 4, 4);
  for (size_t i = 0; i < 4; ++i) field[i] = static_cast<uint8_t>(c >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Areas& a = areas();
  a.clear();
  size_t i = 0;
  while (i + 4 <= size) {
    const size_t target = data[i] % kAreas.size();
    const uint64_t at = uint64_t{data[i + 1]} * 4096;
    const size_t n = std::min<size_t>(static_cast<size_t>(data[i + 2] | (data[i + 3] << 8)), size - i - 4);
    if (at < kAreas[target].size) {
      const size_t m = static_cast<size_t>(std::min<uint64_t>(n, kAreas[target].size - at));
      std::memcpy(a.write(target, static_cast<size_t>(at), m), data + i + 4, m);
    }
    i += 4 + n;
  }
  if (size == 0 || (data[size - 1] & 1) == 0) {
    const auto& log = a.bytes(5);
    const uint32_t entry =
        static_cast<uint32_t>(log[8] | (log[9] << 8) | (log[10] << 16)) | (static_cast<uint32_t>(log[11]) << 24);
    if (entry >= 64 && entry <= log.size()) reseal(5, entry);
    reseal(1, 4096);
    reseal(2, 4096);
    reseal(3, 65536);
    reseal(4, 65536);
  }
  auto src = vl::storage::open_vhdx(std::make_unique<PatchedImage>());
  if (src) {
    vl::fuzz::exercise(**src, vl::fuzz::seed_of(data, size));
    vl::fuzz::check_consistent_reads(**src, vl::fuzz::seed_of(data, size));
  }
  return 0;
}
