// Readers not built yet answer NotSupported until they land.
#include "storage/formats.h"

namespace vl::storage {

Result<std::unique_ptr<BlockSource>> open_vhd(std::unique_ptr<BlockSource>) {
  return fail(ErrorKind::NotSupported, "vhd: this image format cannot be read yet");
}
Result<std::unique_ptr<BlockSource>> open_e01(const std::string&) {
  return fail(ErrorKind::NotSupported, "e01: this image format cannot be read yet");
}

}  // namespace vl::storage
