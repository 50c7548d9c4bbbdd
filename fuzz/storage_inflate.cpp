// The tolerant inflate: the first byte picks the format, the limit and the split of the
// input into pieces.
#include <cstdint>
#include <vector>

#include "storage/inflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::span<const uint8_t> input(data + 1, size - 1);
  const uint64_t limit = uint64_t{1} << ((mode & 0x1F) % 25);  // at most 16 MiB kept
  const size_t split = input.empty() ? 0 : (mode * 131u) % input.size();
  const std::vector<std::span<const uint8_t>> pieces = {input.first(split), {}, input.subspan(split)};
  (void)vl::storage::inflate_tolerant(pieces, (mode & 0x20) != 0, limit, (mode & 0x40) != 0, vl::CancelFlag());
  return 0;
}
