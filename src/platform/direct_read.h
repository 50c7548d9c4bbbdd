// A read-only source that bypasses the page cache (O_DIRECT), so that a timed read measures
// the device and a block cached by an earlier read never hides a bad one.
#pragma once

#include <memory>
#include <string>

#include "domain/block_source.h"
#include "domain/error.h"

namespace vl::platform {

// Reads from a buffer aligned to this and at offsets that are multiples of it go straight
// into the caller's buffer; others pass through an aligned bounce buffer.
inline constexpr size_t kDirectAlign = 4096;

struct DirectSource {
  std::unique_ptr<BlockSource> source;
  bool direct = false;  // false: the file system refused O_DIRECT (tmpfs) and reads are cached
};

// Opens a block device or an image file read-only for direct reads; the length comes from
// BLKGETSIZE64 (devices) or the file size, the sector size from BLKSSZGET (512 for files).
[[nodiscard]] Result<DirectSource> open_direct_source(const std::string& path);

}  // namespace vl::platform
