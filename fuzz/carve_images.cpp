// The resolvers of the images family group over arbitrary bytes.
#include "carve_family_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vl::carving::fuzz::run_rows({"png", "gif89a", "bmp", "psd", "psb", "ico"}, data, size);
}
