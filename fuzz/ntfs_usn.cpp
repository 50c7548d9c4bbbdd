// The change-journal record parser and the map built from its records.
#include <cstdint>

#include "fs/ntfs/usn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto records = vl::fs::ntfs::read_usn_journal(std::span<const uint8_t>(data, size), 100000);
  (void)vl::fs::ntfs::build_usn_map(records);
  return 0;
}
