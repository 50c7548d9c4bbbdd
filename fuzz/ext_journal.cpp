// Fuzzes the JBD2 journal walk: the input is the journal, cut into blocks of the size its
// superblock names (1 KiB when that is not a usable size).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fs/ext/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t bs = 1024;
  if (size >= 16) {
    const uint32_t named = (uint32_t{data[12]} << 24) | (uint32_t{data[13]} << 16) | (uint32_t{data[14]} << 8) | data[15];
    if (named >= 1024 && named <= 65536 && (named & (named - 1)) == 0) bs = named;
  }
  const uint64_t blocks = size / bs;
  const vl::fs::ext::JournalBlockReader read = [&](uint64_t j) -> std::optional<std::span<const uint8_t>> {
    if (j >= blocks) return std::nullopt;
    return std::span<const uint8_t>(data + j * bs, bs);
  };
  (void)vl::fs::ext::scan_ext_journal(read, blocks + 8, bs, [] { return false; });
  return 0;
}
