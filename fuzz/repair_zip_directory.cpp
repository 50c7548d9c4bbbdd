// The ZIP end-record search, central directory, entry listing (directory or scan), the
// validator and the rebuild over arbitrary bytes.
#include <cstdint>

#include "formats/zip/entries.h"
#include "formats/zip/records.h"
#include "formats/zip/validate.h"
#include "repair/zip/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const vl::CancelFlag cancel;
  if (auto end = vl::formats::zip::find_end_of_central_directory(bytes)) {
    (void)vl::formats::zip::read_central_directory(bytes, *end, cancel);
  }
  (void)vl::formats::zip::recover_zip_entries(bytes, cancel);
  (void)vl::formats::zip::validate_zip(bytes, vl::FileKind::Docx, cancel);
  (void)vl::repair::zip::inspect_zip(bytes, cancel);
  (void)vl::repair::zip::repair_zip(bytes, cancel);
  return 0;
}
