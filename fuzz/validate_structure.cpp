// Every structure validator, the content detector and the container classification over arbitrary bytes: the first byte
// picks the kind the bytes are validated as, the rest is the file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "domain/file_kind.h"
#include "formats/detect.h"
#include "formats/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<vl::FileKind>(data[0] % (vl::kFileKindCount + 1));
  const std::span<const uint8_t> file(data + 1, size - 1);
  const vl::CancelFlag cancel;
  (void)vl::formats::validate_structure(file, kind, cancel);
  (void)vl::formats::detect_file_type(file);
  (void)vl::formats::classify_container(file, std::nullopt);
  return 0;
}
