// Fuzzes the HFS+ catalog key and record parsers, the name checks and conversions, and the
// decmpfs decoders on the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fs/hfsplus/hfsplus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::fs::hfsplus;
  const std::span<const uint8_t> bytes(data, size);
  if (auto key = parse_catalog_key(bytes)) {
    (void)catalog_name_plausible(key->name);
    (void)hfs_name_to_utf8(key->name);
    (void)hfs_name_to_component(key->name);
    if (key->data_offset <= size) (void)parse_catalog_record(bytes.subspan(key->data_offset));
  }
  if (auto rec = parse_catalog_record(bytes)) {
    if (auto* t = std::get_if<HfsThreadRecord>(&*rec)) (void)hfs_name_to_component(t->name);
  }
  (void)decode_decmpfs_inline(bytes, 1 << 20);
  (void)decode_decmpfs_resource_fork(size * 3, 4, bytes, 1 << 20);
  return 0;
}
