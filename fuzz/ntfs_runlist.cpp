// The data-run decoder, with the cluster count taken from the first 8 bytes, and the
// extents and stream map built from what it decodes.
#include <cstdint>
#include <cstring>

#include "fs/ntfs/record.h"
#include "fs/ntfs/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t total = 0;
  std::memcpy(&total, data, 8);
  auto runs = vl::fs::ntfs::decode_data_runs(std::span<const uint8_t>(data + 8, size - 8), total);
  if (!runs) return 0;
  auto ex = vl::fs::ntfs::runs_to_extents(total & 0xFFFF, 4096, *runs, total, total / 2);
  (void)vl::fs::ntfs::build_stream_map(ex.extents);
  (void)vl::fs::ntfs::allocated_run_extents(*runs, 4096, 0);
  return 0;
}
