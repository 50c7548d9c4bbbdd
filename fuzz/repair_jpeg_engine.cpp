// The JPEG repair engine, the reference-header rebuild, the Exif camera fields and the
// partial preview over arbitrary bytes. The first two bytes pick where the input is split
// into the reference and the damaged file.
#include <cstddef>
#include <cstdint>
#include <span>

#include "domain/error.h"
#include "formats/jpeg/exif.h"
#include "formats/jpeg/preview.h"
#include "repair/jpeg/engine.h"
#include "repair/jpeg/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::repair;
  if (size < 2) return 0;
  const std::span<const uint8_t> file(data + 2, size - 2);
  const vl::CancelFlag cancel;
  (void)inspect_jpeg(file, cancel);
  (void)repair_jpeg(file, cancel);
  (void)vl::formats::read_exif_info(file, true);
  (void)vl::formats::render_partial_jpeg_preview(file, vl::CancelFlag());
  const size_t split = file.empty() ? 0 : (size_t{data[0]} << 8 | data[1]) % file.size();
  (void)repair_jpeg_with_reference(file.subspan(split), file.first(split), cancel);
  return 0;
}
