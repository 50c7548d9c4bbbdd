// VMDK sparse headers (hosted and stream-optimized, with their grain directories and
// compressed grains) and descriptor text. The first byte picks the mode: even bytes
// are a sparse extent (the rest of the input), odd bytes a descriptor whose extent
// files do not exist (so only ZERO extents open, and the line parser is what runs).
#include <string>

#include "container_fuzz_support.h"
#include "storage/vmdk.h"
#include "storage/vmdk_sparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint64_t seed = vl::fuzz::seed_of(data, size);
  if ((data[0] & 1) == 0) {
    auto file = std::make_unique<vl::test::MemorySource>(std::vector<uint8_t>(data + 1, data + size));
    auto src = vl::storage::open_vmdk_sparse_disk(std::move(file), vl::platform::Executor::process());
    if (src) {
      vl::fuzz::exercise(**src, seed);
      vl::fuzz::check_consistent_reads(**src, seed);
    }
  } else {
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)vl::storage::vmdk_descriptor_has_parent(text);
    auto src = vl::storage::parse_vmdk_descriptor(text, "/nonexistent-vl-fuzz-folder", vl::platform::Executor::process());
    if (src) {
      vl::fuzz::exercise(**src, seed);
      vl::fuzz::check_consistent_reads(**src, seed);
    }
  }
  return 0;
}
