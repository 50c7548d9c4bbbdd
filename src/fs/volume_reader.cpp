/*
 * Turns volume reads into counted all-or-nothing reads whose failures can mark the source
 * unstable, and renders volume serials as text.
 */
#include "fs/volume_reader.h"

#include "domain/bytes.h"
#include "domain/scan.h"

namespace vl::fs {

bool VolumeReader::read(uint64_t offset, std::span<uint8_t> buf) {
  // An empty buffer passes this test even past the end.
  if (available(offset, buf.size()) < buf.size()) {
    truncated = true;
    return false;
  }
  if (read_exact_at(*counts.source, offset, buf)) {
    counts.bytes_read = sat_add(counts.bytes_read, buf.size());
    counts.consecutive_errors = 0;
    return true;
  }
  counts.read_errors = sat_add(counts.read_errors, 1);
  if (count_consecutive_failure(counts.consecutive_errors, counts.max_consecutive_errors)) counts.unstable = true;
  return false;
}

std::string format_volume_serial(uint32_t serial) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(9, '-');
  for (int i = 0; i < 8; ++i) {
    const size_t pos = i < 4 ? static_cast<size_t>(i) : static_cast<size_t>(i) + 1;
    // The highest nibble comes first and index 4 keeps its dash: 0x1234ABCD gives 1234-ABCD.
    out[pos] = kHex[(serial >> (28 - 4 * i)) & 0xF];
  }
  return out;
}

}  // namespace vl::fs
