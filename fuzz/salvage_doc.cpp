// The DOC text salvage: compound file, file information block, piece table and text scan.
#include <cstdint>

#include "repair/salvage/doc.h"
#include "repair/salvage/salvage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The salvage entry reads the text with salvage_doc_text and then writes its outputs: one
  // call covers both, where calling the reader first as well did its work twice.
  const std::span<const uint8_t> bytes(data, size);
  (void)vl::repair::salvage::salvage_document(bytes, vl::FileKind::Doc, vl::CancelFlag());
  return 0;
}
