// The streaming JPEG check: fed whole or in two pieces, it must reach the same verdict.
#include <cstddef>
#include <cstdint>

#include "carving/reassembly.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  vl::carving::JpegStreamChecker whole;
  const auto a = vl::carving::feed_jpeg_stream(whole, bytes);
  vl::carving::JpegStreamChecker split;
  const size_t half = size / 2;
  auto b = vl::carving::feed_jpeg_stream(split, bytes.first(half));
  if (b.kind == vl::carving::StreamVerdict::Kind::Incomplete) b = vl::carving::feed_jpeg_stream(split, bytes.subspan(half));
  if (!(a == b)) __builtin_trap();
  return 0;
}
