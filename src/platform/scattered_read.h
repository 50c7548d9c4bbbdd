// Many small positioned reads of one file or device, asked for together.
//
// Read one after another, small reads scattered over a disk each wait for the device in turn,
// and each costs a call into the system even when its bytes are already cached. Asked for
// together, the device works on them at once and the system is entered once per batch.
#pragma once

#include <cstdint>
#include <span>

namespace vl::platform {

struct ScatteredRead {
  uint64_t offset = 0;
  std::span<uint8_t> into;
  // After the call: the bytes read (fewer than asked only at the end of the file), or the
  // error as a negative errno.
  int64_t result = 0;
};

// Reads each request at its offset into its buffer, in no given order; the buffers must not
// overlap. Where the system offers no way to queue reads together, each is read in turn
// after all were hinted to the system's cache. Never changes the file.
void read_scattered(int fd, std::span<ScatteredRead> reads);

// The bytes this process has read through queued reads so far. The system counts the bytes
// of ordinary reads (rchar in /proc/self/io) but not these; benchmarks add the two.
uint64_t queued_bytes_read();

}  // namespace vl::platform
