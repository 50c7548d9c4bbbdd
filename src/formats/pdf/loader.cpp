/*
 * Refuses oversized input before the parser runs, then turns the counts and flags it reports into
 * one of three results: loaded, too large or failed.
 */
#include "formats/pdf/loader.h"

#include "formats/pdf/qpdf_load.h"

namespace vl::formats::pdf {

PdfLoadResult load_pdf_objects(Bytes data) {
  if (data.size() > kMaxPdfLoadBytes) return PdfTooLarge{};
  PdfLoaded loaded;
  std::string error;
  bool opened = false;
  if (!qpdf_load_counts(data.data(), data.size(), loaded.objects, loaded.pages, loaded.page_tree_broken, opened,
                        loaded.missing_objects, loaded.missing_named, error)) {
    return PdfLoadFailed{error, opened};
  }
  return loaded;
}

}  // namespace vl::formats::pdf
