// The compound-file reader: opening, every stream by name, and container classification.
#include <cstdint>

#include "repair/cfb/compound_file.h"
#include "repair/detect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (auto cf = vl::repair::cfb::open_compound_file(bytes)) {
    for (const auto& e : cf->entries) (void)vl::repair::cfb::read_stream_by_name(*cf, e.name);
    (void)vl::repair::cfb::has_hwp_header_stream(cf->entries);
  }
  (void)vl::repair::classify_container(bytes, "x.docx");
  return 0;
}
