// The damaged-package part reader and the DOCX and XLSX readers over its parts.
#include <cstdint>

#include "formats/zip/parts.h"
#include "repair/salvage/docx.h"
#include "repair/salvage/xlsx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)vl::formats::zip::read_zip_parts(bytes, nullptr, vl::CancelFlag());
  (void)vl::repair::salvage::read_docx_paragraphs(bytes, vl::CancelFlag());
  (void)vl::repair::salvage::salvage_xlsx(bytes, vl::CancelFlag());
  return 0;
}
