// Counted reads of one volume for the FAT and exFAT scans. Reads are counted (bytes,
// errors, consecutive errors, unstable). A read that reaches past the end of the source is
// not a device error: it is refused without touching the counters and marks the volume as
// truncated.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "domain/block_source.h"
#include "fs/common/fragcheck.h"

namespace vl::fs {

struct VolumeReader {
  VolumeReader(const BlockSource& source, uint32_t max_consecutive)
      : counts(source, max_consecutive), source_len(source.len()) {}

  CountingReader counts;
  uint64_t source_len;
  bool truncated = false;

  const BlockSource& source() const { return *counts.source; }
  bool unstable() const { return counts.unstable; }
  // Bytes of [offset, offset + n) that lie inside the source.
  uint64_t available(uint64_t offset, uint64_t n) const {
    if (offset >= source_len) return 0;
    return std::min(n, source_len - offset);
  }
  // Reads the whole buffer with the bookkeeping rule; false on failure.
  bool read(uint64_t offset, std::span<uint8_t> buf);
};

// "XXXX-XXXX": a FAT or exFAT volume serial in upper-case hex.
std::string format_volume_serial(uint32_t serial);

}  // namespace vl::fs
