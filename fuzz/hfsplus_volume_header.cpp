// Fuzzes the HFS+ volume header parser and the wrapper search: the input is the source,
// read at offsets 0 and 512.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fs/hfsplus/hfsplus.h"
#include "support/memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::fs::hfsplus;
  const std::span<const uint8_t> bytes(data, size);
  (void)parse_hfs_volume_header(bytes);
  (void)parse_hfs_fork_data(bytes, size > 40 ? size - 40 : 0);
  vl::test::MemorySource src(std::vector<uint8_t>(data, data + size));
  for (uint64_t offset : {uint64_t{0}, uint64_t{512}}) {
    if (auto loc = locate_hfs_volume(src, offset)) {
      const HfsVolumeHeader& h = loc->header;
      const HfsGeometry g{loc->volume_offset, h.block_size, h.total_blocks};
      (void)map_hfs_fork(g, inline_fork_extents(h.catalog_file), h.catalog_file.logical_size);
      (void)fork_fits_volume(h.block_size, h.total_blocks, h.catalog_file);
    }
  }
  return 0;
}
