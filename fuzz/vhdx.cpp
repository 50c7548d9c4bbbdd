// VHDX headers, region tables, metadata, BAT and log. A VHDX image is at least 320 KiB
// with its structures at fixed offsets, so the input is a list of patches onto a 5 MiB
// zero image: records of {u8 target, u8 page, u16 little-endian length, bytes}, written
// at the target's offset + page × 4 KiB. Targets: 0 file
// identifier, 1 and 2 the headers, 3 and 4 the region tables, 5 the log (at 1 MiB), 6
// the BAT (at 2 MiB), 7 the metadata region (at 3 MiB), 8 the first payload block (at
// 4 MiB). Unless the last input byte is odd, the checksums of the
// headers, the region tables and a log entry at the start of the log are fixed up, so
// the fuzzer gets past them.
#include "container_fuzz_support.h"
#include "storage/crc32c.h"
#include "storage/vhdx.h"

namespace {

constexpr uint64_t kTargets[] = {0, 65536, 131072, 196608, 262144, 1 << 20, 2 << 20, 3 << 20, 4 << 20};

void reseal(std::vector<uint8_t>& b, size_t at, size_t n) {
  if (at + n > b.size()) return;
  const uint32_t c = vl::storage::crc32c_update(std::span(b).subspan(at, n));
  for (int i = 0; i < 4; ++i) b[at + 4 + i] = static_cast<uint8_t>(c >> (8 * i));
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(5 << 20, 0);
  size_t i = 0;
  while (i + 4 <= size) {
    const uint64_t at = kTargets[data[i] % 9] + uint64_t{data[i + 1]} * 4096;
    const size_t n = std::min<size_t>(data[i + 2] | (data[i + 3] << 8), size - i - 4);
    if (at + n > image.size()) image.resize(at + n);
    std::memcpy(image.data() + at, data + i + 4, n);
    i += 4 + n;
  }
  if (size == 0 || (data[size - 1] & 1) == 0) {
    // A log entry at the start of the log, of the length it declares, when it fits.
    const uint32_t entry = le32(image, (1 << 20) + 8);
    if (entry >= 64 && entry <= (1 << 20)) reseal(image, 1 << 20, entry);
    reseal(image, 65536, 4096);
    reseal(image, 131072, 4096);
    reseal(image, 196608, 65536);
    reseal(image, 262144, 65536);
  }
  auto src = vl::storage::open_vhdx(std::make_unique<vl::fuzz::BytesSource>(std::move(image)));
  if (src) vl::fuzz::exercise(**src, vl::fuzz::seed_of(data, size));
  return 0;
}
