// The resolvers of the tiff family group over arbitrary bytes.
#include "carve_family_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vl::carving::fuzz::run_rows({"tiff-le", "tiff-be", "orf-iiro", "rw2", "raf"}, data, size);
}
