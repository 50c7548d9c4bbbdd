// The resolvers of the video family group over arbitrary bytes.
#include "carve_family_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vl::carving::fuzz::run_rows({"asf", "flv", "mpeg-ps", "mpeg-ts", "m2ts"}, data, size);
}
