// The INDX block scan, with the directory's record number taken from the first 8 bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fs/ntfs/index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t directory = 0;
  std::memcpy(&directory, data, 8);
  std::vector<uint8_t> block(data + 8, data + size);
  (void)vl::fs::ntfs::read_i30_index(block, directory & 0xFFFFFFFFFFFFull, 1u << 20);
  return 0;
}
