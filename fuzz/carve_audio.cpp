// The resolvers of the audio family group over arbitrary bytes.
#include "carve_family_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vl::carving::fuzz::run_rows({"ogg", "adts-mpeg4", "aiff", "midi", "flac"}, data, size);
}
