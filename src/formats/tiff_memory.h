// libtiff reading a picture held in memory: the bytes are only read, never written, and the
// library's messages go to the caller's handlers instead of standard error.
#pragma once

#include <tiffio.h>

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <span>

namespace vl::formats {

// Where libtiff reads from; it must outlive the TIFF opened over it.
struct TiffMemoryInput {
  std::span<const uint8_t> bytes;
  uint64_t at = 0;
};

// A libtiff message handler: (tif, user, module, format, arguments); returns 1.
using TiffMessageHandler = int (*)(TIFF*, void*, const char*, const char*, va_list);
// Discards a message.
int tiff_ignore_message(TIFF*, void*, const char*, const char*, va_list);

using TiffHandle = std::unique_ptr<TIFF, void (*)(TIFF*)>;

// Opens input for reading under the name given, no single allocation above max_alloc bytes;
// the handlers receive user. Empty when libtiff does not take the bytes for a TIFF.
TiffHandle open_tiff_in_memory(const char* name, TiffMemoryInput& input, uint64_t max_alloc,
                               TiffMessageHandler on_error, TiffMessageHandler on_warning, void* user);

}  // namespace vl::formats
