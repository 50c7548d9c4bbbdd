// Fuzzes FAT directory entries: short-entry checks, long-name assembly (live and deleted),
// CP949 short names and FAT dates over a buffer taken as directory data.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fs/fat/cp949.h"
#include "fs/fat/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  vl::fs::fat::parse_directory_entries(bytes, 65'536, [] { return true; }, [](const vl::fs::fat::ParsedEntry& p) {
    (void)vl::fs::fat::format_short_name(p.entry, true);
    (void)vl::fs::fat::decode_fat_datetime(p.entry.create_date, p.entry.create_time, p.entry.create_hundredths);
  });
  (void)vl::fs::fat::decode_cp949_name(bytes.first(std::min<size_t>(size, 64)), size % 2 == 0);
  return 0;
}
