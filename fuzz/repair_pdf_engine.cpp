// The PDF repair engine's inspection and repair over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "domain/error.h"
#include "repair/pdf/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  const vl::CancelFlag cancel;
  (void)vl::repair::pdf::inspect_pdf(file, cancel);
  (void)vl::repair::pdf::repair_pdf(file, cancel);
  return 0;
}
