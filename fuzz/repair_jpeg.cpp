// The JPEG marker walks, the scan walker and the JPEG validator over arbitrary bytes. The
// first byte picks where the marker walk starts; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <span>

#include "domain/error.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_scan.h"
#include "formats/jpeg/jpeg_validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> file(data + 1, size - 1);
  const uint64_t start = data[0] % 8;
  const vl::CancelFlag cancel;
  (void)vl::formats::parse_jpeg_segments(file, start, cancel);
  (void)vl::formats::collect_header_segments(file, start);
  (void)vl::formats::extract_jpeg_stream(file, cancel);
  (void)vl::formats::walk_jpeg_scan(file, cancel);
  (void)vl::formats::validate_jpeg(file, cancel);
  return 0;
}
