// Fuzzes the extent-tree and block-map walks: the first 60 bytes are i_block, the rest
// are the volume's blocks (block n at n x 1,024), and the runs become byte extents.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fs/ext/inode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kBlock = 1024;
  if (size < vl::fs::ext::kIBlockSize) return 0;
  const std::span<const uint8_t> i_block(data, vl::fs::ext::kIBlockSize);
  const std::span<const uint8_t> rest(data + vl::fs::ext::kIBlockSize, size - vl::fs::ext::kIBlockSize);
  const uint64_t blocks = rest.size() / kBlock + 16;
  const vl::fs::ext::ExtBlockReader read = [&](uint64_t b) -> std::optional<std::vector<uint8_t>> {
    if (b >= rest.size() / kBlock) return std::nullopt;
    auto block = rest.subspan(b * kBlock, kBlock);
    return std::vector<uint8_t>(block.begin(), block.end());
  };
  const uint64_t limit = (uint64_t{i_block[59]} << 16) | 0xFFFF;
  for (auto map : {vl::fs::ext::map_ext_extent_tree(i_block, blocks, limit, read),
                   vl::fs::ext::map_ext_block_map(i_block, kBlock, blocks, limit, read)}) {
    (void)vl::fs::ext::block_runs_to_extents(1 << 20, kBlock, map.runs, limit * kBlock - (size & 0x3FF));
  }
  return 0;
}
