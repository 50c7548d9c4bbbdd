// Fuzzes the UDF descriptor parsers (tags, file entries, allocation descriptors, names) and
// the file-set walk over the input as a physical partition of 2048-byte blocks whose file
// set descriptor is block 0.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "optical_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::fs::optical;
  if (size > (128u << 10)) return 0;  // 64 blocks of 2 KiB hold every structure the walk reads
  const std::span<const uint8_t> bytes(data, size);
  (void)parse_udf_file_entry(bytes, std::nullopt);
  for (uint8_t form = 0; form < 4; ++form) (void)parse_allocation_descriptors(bytes, form, 0);
  // A name in CS0 is at most 255 bytes (its length is one byte): decoding the whole input
  // as one name only spent time on text no structure can hold.
  (void)decode_osta_cs0(bytes.first(std::min<size_t>(bytes.size(), 256)));
  (void)decode_dstring(bytes);
  (void)udf_timestamp(bytes);

  vl::fuzz::OpticalFuzzContext fc(data, size);
  OpticalScanContext& ctx = fc.ctx;
  UdfVolume vol;
  vol.block_size = 2048;
  vol.total_blocks = size / 2048;
  UdfPartition part;
  part.start = 0;
  part.length = static_cast<uint32_t>(vol.total_blocks);
  part.unallocated_bitmap = std::pair<uint32_t, uint32_t>{1, 64};
  vol.partitions.push_back(part);
  UdfPartitionMap map;
  vol.maps.push_back(map);
  UdfBitmapCache bitmaps;
  walk_udf_tree(ctx, vol, bitmaps, false);
  (void)read_udf_partitions(ctx);
  return 0;
}
