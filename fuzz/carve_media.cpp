// The resolvers of the media family group over arbitrary bytes.
#include "carve_family_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vl::carving::fuzz::run_rows({"riff", "isobmff", "mp3-id3", "mp3-sync-fb", "ebml"}, data, size);
}
