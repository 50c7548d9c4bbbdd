// Readers not built yet answer NotSupported until they land.
#include "storage/formats.h"

namespace vl::storage {

// The file handed over is destroyed when the call ends, since the unnamed parameter owns it.
// Nothing is read from it, so the answer is the same whatever it holds.
Result<std::unique_ptr<BlockSource>> open_vhdx(std::unique_ptr<BlockSource>) {
  return fail(ErrorKind::NotSupported, "vhdx: this image format cannot be read yet");
}
Result<std::unique_ptr<BlockSource>> open_qcow2(std::unique_ptr<BlockSource>) {
  return fail(ErrorKind::NotSupported, "qcow2: this image format cannot be read yet");
}
Result<std::unique_ptr<BlockSource>> open_vmdk(const std::string&) {
  return fail(ErrorKind::NotSupported, "vmdk: this image format cannot be read yet");
}

}  // namespace vl::storage
