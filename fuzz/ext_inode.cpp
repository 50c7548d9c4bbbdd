// Fuzzes the ext inode parser (times, sizes, in-inode attributes, inline data) at the
// inode sizes a volume may use.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fs/ext/inode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> raw(data, size);
  for (uint32_t inode_size : {128u, 256u, 512u, 1024u}) {
    if (auto inode = vl::fs::ext::parse_ext_inode(raw, inode_size, (size & 1) != 0)) {
      (void)vl::fs::ext::inline_data_bytes(*inode);
    }
  }
  return 0;
}
