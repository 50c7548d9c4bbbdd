// Fuzzes the HFS+ B-tree node splitting and, with the input as a whole tree fork, the header
// reader and the cycle-bounded leaf walk.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fs/hfsplus/hfsplus.h"
#include "support/memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::fs::hfsplus;
  const std::span<const uint8_t> bytes(data, size);
  (void)btree_record_ranges(bytes);
  (void)btree_free_space(bytes);
  vl::test::MemorySource src(std::vector<uint8_t>(data, data + size));
  HfsReader reader{src, 0, 0, 0, 4, false};
  const HfsForkMap fork{{{0, 0, size}}, size, true};
  auto tree = read_btree_header(reader, fork);
  if (auto* t = std::get_if<HfsBTree>(&tree)) (void)walk_btree_leaves(*t, reader, vl::CancelFlag{});
  return 0;
}
