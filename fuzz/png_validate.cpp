// The PNG validator, the chunk walk with the header rule and image-data inflate, and the
// signature check over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/png/png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  const vl::CancelFlag cancel;
  (void)vl::formats::validate_png(file, cancel);
  if (const auto fix = vl::formats::restore_png_signature(file)) {
    const auto bytes = fix->bytes();
    if (const auto scan = vl::formats::read_png_chunks(bytes, cancel)) {
      if (const auto header = vl::formats::parse_png_header(bytes, *scan);
          header && uint64_t{header->width} * header->height <= 1'000'000) {
        (void)vl::formats::inflate_idat(bytes, scan->chunks, vl::formats::expected_raw_len(*header), true, cancel);
      }
    }
  }
  return 0;
}
