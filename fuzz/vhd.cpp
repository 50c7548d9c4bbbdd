// The VHD reader over arbitrary bytes: opening either fails cleanly or gives a source whose
// reads (at the start, across block boundaries, at the end) fail cleanly or fill the buffer.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/formats.h"
#include "support/memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto vhd = vl::storage::open_vhd(std::make_unique<vl::test::MemorySource>(data, size));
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
