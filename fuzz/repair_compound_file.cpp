// The compound-file reader: opening, every stream by name, and container classification.
#include <cstdint>

#include "formats/cfb/compound_file.h"
#include "formats/detect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (auto cf = vl::formats::cfb::open_compound_file(bytes)) {
    for (const auto& e : cf->entries) (void)vl::formats::cfb::read_stream_by_name(*cf, e.name);
    (void)vl::formats::cfb::has_hwp_header_stream(cf->entries);
  }
  (void)vl::formats::classify_container(bytes, "x.docx");
  return 0;
}
