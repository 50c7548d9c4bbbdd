// The E01 segment walk and chunk-table parse over arbitrary bytes: sections, tables and the
// located chunks (one asked for, or all of them for decoding ahead) are either refused or lie
// inside the segment.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/e01.h"
#include "support/memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vl::test::MemorySource segment(data, size);
  for (uint64_t wanted : {uint64_t{0}, uint64_t{1}, uint64_t{63}, uint64_t{1} << 40}) {
    auto scan = vl::storage::scan_e01_segment(segment, 0, wanted);
    if (!scan || !scan->found) continue;
    const auto& loc = *scan->found;
    if (loc.offset >= size || loc.stored_size > size - loc.offset || loc.stored_size == 0) __builtin_trap();
  }
  constexpr size_t kMaxChunks = 4096;
  if (auto all = vl::storage::e01_segment_chunk_locations(segment, kMaxChunks)) {
    if (all->size() > kMaxChunks) __builtin_trap();
    for (const auto& loc : *all) {
      if (loc.offset >= size || loc.stored_size > size - loc.offset || loc.stored_size == 0) __builtin_trap();
    }
  }
  return 0;
}
