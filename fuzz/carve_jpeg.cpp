// The JPEG marker walk over arbitrary bytes, with the whole input and with a cut limit.
#include <cstddef>
#include <cstdint>

#include "carving/families/families.h"
#include "carving/sources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vl::carving::SliceSource source(std::span<const uint8_t>(data, size));
  for (uint64_t limit : {static_cast<uint64_t>(size), static_cast<uint64_t>(size / 2)}) {
    vl::carving::BoundedReader reader(source, 0, limit, vl::CancelFlag());
    auto r = vl::carving::resolve_jpeg(reader);
    if (r && (r->length > limit || r->evidence.empty())) __builtin_trap();
  }
  return 0;
}
