// LZNT1 with the output length taken from the first 4 bytes (up to one 64 KiB unit).
#include <cstdint>
#include <cstring>

#include "fs/ntfs/lznt1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t out_len = 0;
  std::memcpy(&out_len, data, 4);
  out_len %= 65537;
  (void)vl::fs::ntfs::lznt1_decompress(std::span<const uint8_t>(data + 4, size - 4), out_len);
  return 0;
}
