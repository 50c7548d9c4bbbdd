#include "formats/pdf/qpdf_load.h"

// Only the std::shared_ptr forms of the parser's handles are used.
#define POINTERHOLDER_TRANSITION 4

#include <exception>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

namespace vl::formats::pdf {

bool qpdf_load_counts(const uint8_t* data, size_t size, uint64_t& objects, uint64_t& pages, std::string& error) {
  // Everything the parser throws is a finding about the file, never a failure of ours.
  try {
    QPDF document;
    document.setSuppressWarnings(true);
    // The check is of the file as written: a file that opens only once its cross-references
    // are rebuilt is not sound.
    document.setAttemptRecovery(false);
    document.processMemoryFile("recovered file", reinterpret_cast<const char*>(data), size);
    objects = document.getObjectCount();
    pages = 0;
    for (QPDFObjectHandle page : document.getAllPages()) {
      if (page.isDictionary()) ++pages;
    }
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown parser failure";
  }
  return false;
}

}  // namespace vl::formats::pdf
