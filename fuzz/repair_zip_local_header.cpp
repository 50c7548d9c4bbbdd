// ZIP local headers, ZIP64 extra fields, data descriptors, data ends and entry names at an
// offset taken from the first two bytes.
#include <cstdint>

#include "formats/zip/entries.h"
#include "formats/zip/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t offset = static_cast<size_t>(data[0] | (data[1] << 8)) % size;
  const std::span<const uint8_t> bytes(data + 2, size - 2);
  using namespace vl::formats::zip;
  (void)read_zip64_extra(bytes, true, true, true);
  (void)read_data_descriptor(bytes, offset, size / 3);
  (void)is_unsafe_entry_name(bytes);
  (void)recovered_entry_name(bytes, 7);
  if (auto header = read_local_header(bytes, offset)) {
    ZipReadContext ctx;
    (void)find_entry_data_end(bytes, *header, ctx, vl::CancelFlag());
    (void)measure_entry_data(bytes, header->data_start, header->compressed_size, header->method, ctx, vl::CancelFlag());
  }
  return 0;
}
