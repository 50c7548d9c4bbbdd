// The decoder of greyscale JPEG above 8 bits over arbitrary bytes: the first byte picks the
// scale, the rest is the stream. Whatever it gives keeps to its frame and its precision; the
// check and the thumbnail take the same stream.
#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/jpeg/high_precision.h"
#include "formats/jpeg/jpeg_validate.h"
#include "formats/thumbnail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const std::span<const uint8_t> stream(data + 1, size - 1);
  const auto frame = vl::formats::high_precision_grey_frame(stream);
  // Large frames only cost time here; the caps are the callers'.
  if (!frame || uint64_t{frame->width} * frame->height > 4'000'000) return 0;
  const uint32_t scale = 1u << (data[0] % 4);
  if (auto grey = vl::formats::decode_high_precision_grey(stream, scale)) {
    if (grey->samples.size() != uint64_t{grey->width} * grey->height || grey->rows > grey->height) __builtin_trap();
    if (grey->width != (grey->full_width + scale - 1) / scale) __builtin_trap();
    if (grey->rows < grey->height && !grey->damage) __builtin_trap();
    for (const uint16_t s : grey->samples)
      if (s >> grey->precision != 0) __builtin_trap();
  }
  const vl::CancelFlag cancel;
  (void)vl::formats::validate_jpeg(stream, cancel);
  (void)vl::formats::build_thumbnail(stream, vl::FileKind::Jpeg, 64, cancel);
  return 0;
}
