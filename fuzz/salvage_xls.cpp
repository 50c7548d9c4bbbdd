// The XLS cell salvage: the record walk over a bare stream and through the compound file,
// and the workbook writer over what it found.
#include <cstdint>

#include "repair/salvage/salvage.h"
#include "repair/salvage/xls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)vl::repair::salvage::salvage_xls(bytes, false, vl::CancelFlag());
  (void)vl::repair::salvage::salvage_document(bytes, vl::FileKind::Xls, vl::CancelFlag());
  return 0;
}
