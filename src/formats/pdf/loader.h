// The trial load of a PDF through the PDF object parser: used to check a file or a repaired
// copy, never to take repair decisions.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "formats/common.h"

namespace vl::formats::pdf {

// The largest input given to the parser (64 MiB).
inline constexpr uint64_t kMaxPdfLoadBytes = 67'108'864;

struct PdfLoaded {
  uint64_t objects = 0;
  uint64_t pages = 0;  // page-tree entries whose object is a dictionary
  // The page tree named pages of which none is a dictionary, or the parser warned reading it.
  bool page_tree_broken = false;
  // Objects referred to that the document does not hold, and the first few by name.
  uint64_t missing_objects = 0;
  std::string missing_named;
};
struct PdfTooLarge {};
struct PdfLoadFailed {
  std::string text;
  // The file opened, but its catalog or its page tree could not be read.
  bool catalog_unreadable = false;
};
using PdfLoadResult = std::variant<PdfLoaded, PdfTooLarge, PdfLoadFailed>;

PdfLoadResult load_pdf_objects(Bytes data);

}  // namespace vl::formats::pdf
