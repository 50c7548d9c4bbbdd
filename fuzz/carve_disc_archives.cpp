// The resolvers of the disc_archives family group over arbitrary bytes.
#include "carve_family_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vl::carving::fuzz::run_rows({"iso9660", "cab", "bzip2", "xz", "tar"}, data, size);
}
