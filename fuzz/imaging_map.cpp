// The imaging map reader over arbitrary text: a map it accepts keeps its invariants, and
// what the writer makes of it reads back equal.
#include <string_view>

#include "storage/imaging_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  auto map = vl::storage::read_imaging_map(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!map) return 0;
  uint64_t at = 0;
  const auto extents = map->extents();
  for (size_t i = 0; i < extents.size(); ++i) {
    const auto& e = extents[i];
    if (e.pos != at || e.len == 0) __builtin_trap();
    if (i > 0 && extents[i - 1].status == e.status && extents[i - 1].retries == e.retries) __builtin_trap();
    at += e.len;
  }
  if (at != map->source_len()) __builtin_trap();
  auto again = vl::storage::read_imaging_map(vl::storage::write_imaging_map(*map));
  if (!again || !(*again == *map)) __builtin_trap();
  return 0;
}
