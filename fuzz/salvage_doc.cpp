// The DOC text salvage: compound file, file information block, piece table and text scan.
#include <cstdint>

#include "repair/salvage/doc.h"
#include "repair/salvage/salvage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  vl::repair::salvage::Notes notes;
  (void)vl::repair::salvage::salvage_doc_text(bytes, vl::CancelFlag(), notes);
  (void)vl::repair::salvage::salvage_document(bytes, vl::FileKind::Doc, vl::CancelFlag());
  return 0;
}
