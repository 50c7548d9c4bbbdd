/*
 * Lets libtiff read from a byte span through callbacks that behave like a read-only file. The
 * handle passed to the callbacks is the caller's TiffMemoryInput, whose position is shared by
 * reading and seeking.
 */
#include "formats/tiff_memory.h"

#include <algorithm>
#include <cstring>

namespace vl::formats {
namespace {

// Reads what is left when less than size remains, and 0 at or past the end. With 10 bytes and the
// position at 6, a request for 8 copies 4 and moves to 10.
tmsize_t read_input(thandle_t h, void* buf, tmsize_t size) {
  auto* in = static_cast<TiffMemoryInput*>(h);
  if (size <= 0 || in->at >= in->bytes.size()) return 0;
  const auto n = std::min<uint64_t>(static_cast<uint64_t>(size), in->bytes.size() - in->at);
  std::memcpy(buf, in->bytes.data() + in->at, n);
  in->at += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t write_nothing(thandle_t, void*, tmsize_t) { return 0; }  // the input is never written
toff_t seek_input(thandle_t h, toff_t off, int whence) {
  auto* in = static_cast<TiffMemoryInput*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = in->at;
  if (whence == SEEK_END) base = in->bytes.size();
  // Tested before the addition so that the sum cannot wrap; a refused seek leaves the position
  // alone. Seeking past the end is allowed, and read_input then returns 0.
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  in->at = base + off;
  return in->at;
}
int close_nothing(thandle_t) { return 0; }
toff_t input_size(thandle_t h) { return static_cast<TiffMemoryInput*>(h)->bytes.size(); }

}  // namespace

int tiff_ignore_message(TIFF*, void*, const char*, const char*, va_list) { return 1; }

TiffHandle open_tiff_in_memory(const char* name, TiffMemoryInput& input, uint64_t max_alloc,
                               TiffMessageHandler on_error, TiffMessageHandler on_warning, void* user) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(max_alloc));
  TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, user);
  TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, user);
  // The "m" turns off memory mapping, so the two null mapping callbacks are not needed.
  TIFF* tif = TIFFClientOpenExt(name, "rm", &input, read_input, write_nothing, seek_input, close_nothing, input_size,
                                nullptr, nullptr, options);
  // The options matter only during the open call and are freed whether or not it succeeded.
  TIFFOpenOptionsFree(options);
  return TiffHandle(tif, TIFFClose);
}

}  // namespace vl::formats
