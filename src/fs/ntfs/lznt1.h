// LZNT1, the compression of NTFS compressed files: one compression unit at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fs/ntfs/format_error.h"

namespace vl::fs::ntfs {

inline constexpr size_t kLznt1ChunkSize = 4096;

// Decompresses src into exactly out_len bytes (whatever the stream does not produce is
// zero). Damaged input fails; no partial output is returned.
[[nodiscard]] NtfsResult<std::vector<uint8_t>> lznt1_decompress(std::span<const uint8_t> src, size_t out_len);

}  // namespace vl::fs::ntfs
