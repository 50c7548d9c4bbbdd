// Shell link files (.lnk): header, LinkInfo and string data.
#include <cstdint>
#include <span>

#include "lostwork/lnk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vl::lostwork::parse_shell_link(std::span<const uint8_t>(data, size));
  return 0;
}
