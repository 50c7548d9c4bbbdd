// The PNG repair engine's inspection and repair over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "domain/error.h"
#include "repair/png/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  const vl::CancelFlag cancel;
  (void)vl::repair::inspect_png(file, cancel);
  (void)vl::repair::repair_png(file, cancel);
  return 0;
}
