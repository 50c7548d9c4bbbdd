// Recycle Bin index records ($I files, versions 1 and 2).
#include <cstdint>
#include <span>

#include "lostwork/recyclebin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vl::lostwork::parse_recycle_info(std::span<const uint8_t>(data, size));
  return 0;
}
