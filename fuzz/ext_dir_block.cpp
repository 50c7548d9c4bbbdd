// Fuzzes the directory block parser (live entries, slack search, htree blocks) with and
// without the file-type feature.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fs/ext/dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> block(data, size);
  for (int mode = 0; mode < 8; ++mode) {
    (void)vl::fs::ext::parse_dir_block(block, (mode & 1) != 0, 1u << 20, (mode & 2) != 0, (mode & 4) != 0);
  }
  return 0;
}
