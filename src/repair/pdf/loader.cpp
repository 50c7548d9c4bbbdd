#include "repair/pdf/loader.h"

// Only the std::shared_ptr forms of the parser's handles are used.
#define POINTERHOLDER_TRANSITION 4

#include <exception>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

namespace vl::repair::pdf {

PdfLoadResult load_pdf_objects(Bytes data) {
  if (data.size() > kMaxPdfLoadBytes) return PdfTooLarge{};
  // Everything the parser throws is a finding about the file, never a failure of ours.
  try {
    QPDF document;
    document.setSuppressWarnings(true);
    // The check is of the file as written: a file that opens only once its cross-references
    // are rebuilt is not sound.
    document.setAttemptRecovery(false);
    document.processMemoryFile("recovered file", reinterpret_cast<const char*>(data.data()), data.size());
    PdfLoaded loaded;
    loaded.objects = document.getObjectCount();
    for (QPDFObjectHandle page : document.getAllPages()) {
      if (page.isDictionary()) ++loaded.pages;
    }
    return loaded;
  } catch (const std::exception& e) {
    return PdfLoadFailed{e.what()};
  } catch (...) {
    return PdfLoadFailed{"unknown parser failure"};
  }
}

}  // namespace vl::repair::pdf
