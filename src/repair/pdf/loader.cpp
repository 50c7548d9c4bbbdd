/*
 * Refuses input above kMaxPdfLoadBytes before the parser sees it, then returns either the object
 * and page counts or the parser's error text.
 */
#include "repair/pdf/loader.h"

#include "repair/pdf/qpdf_load.h"

namespace vl::repair::pdf {

PdfLoadResult load_pdf_objects(Bytes data) {
  if (data.size() > kMaxPdfLoadBytes) return PdfTooLarge{};
  PdfLoaded loaded;
  std::string error;
  if (!qpdf_load_counts(data.data(), data.size(), loaded.objects, loaded.pages, error)) return PdfLoadFailed{error};
  return loaded;
}

}  // namespace vl::repair::pdf
