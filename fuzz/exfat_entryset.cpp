// Fuzzes the exFAT entry-set parser and timestamp decoding at every slot of a buffer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fs/exfat/entryset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  for (size_t at = 0; at < size; at += 32) {
    if (auto set = vl::fs::exfat::parse_exfat_entry_set(bytes.subspan(at))) {
      (void)set->name.size();
    }
  }
  if (size >= 6) {
    const uint32_t ts = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                        (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
    (void)vl::fs::exfat::decode_exfat_timestamp(ts, data[4], data[5]);
  }
  return 0;
}
