#include "formats/pdf/qpdf_load.h"

// Only the std::shared_ptr forms of the parser's handles are used.
#define POINTERHOLDER_TRANSITION 4

#include <exception>
#include <qpdf/QPDF.hh>
#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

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

namespace {

// Takes the content stream's objects and throws them away: only the parse matters.
class DiscardContent : public QPDFObjectHandle::ParserCallbacks {
 public:
  void handleObject(QPDFObjectHandle object) override {
    if (object.isOperator() && object.getOperatorValue().empty()) ++bad;
  }
  void handleEOF() override {}
  uint64_t bad = 0;
};

}  // namespace

QpdfContentCheck qpdf_check_content(const uint8_t* data, size_t size) {
  QpdfContentCheck out;
  try {
    QPDF document;
    document.setSuppressWarnings(true);
    document.setAttemptRecovery(false);
    document.processMemoryFile("checked file", reinterpret_cast<const char*>(data), size);
    out.loaded = true;
    out.objects = document.getObjectCount();
    for (QPDFObjectHandle page : document.getAllPages()) {
      if (page.isDictionary()) ++out.dict_pages;
    }
    for (QPDFObjectHandle object : document.getAllObjects()) {
      if (!object.isStream()) continue;
      ++out.streams;
      const size_t before = document.numWarnings();
      bool ok = false;
      try {
        Pl_Discard discard;
        bool attempted = false;
        ok = object.pipeStreamData(&discard, &attempted, 0, qpdf_dl_generalized, true, false);
      } catch (const std::exception&) {
        ok = false;
      }
      if (!ok || document.numWarnings() != before) ++out.streams_bad;
    }
    for (QPDFObjectHandle page : document.getAllPages()) {
      ++out.pages;
      const size_t before = document.numWarnings();
      bool ok = true;
      try {
        DiscardContent content;
        QPDFPageObjectHelper(page).parseContents(&content);
        ok = content.bad == 0;
      } catch (const std::exception&) {
        ok = false;
      }
      if (!ok || document.numWarnings() != before) ++out.pages_bad;
    }
    std::vector<QPDFExc> warnings = document.getWarnings();
    out.warnings = warnings.size();
    if (!warnings.empty()) out.first_warning = warnings.front().what();
  } catch (const std::exception& e) {
    if (!out.loaded) out.error = e.what();
    else if (out.first_warning.empty()) out.first_warning = e.what(), ++out.warnings;
  } catch (...) {
    if (!out.loaded) out.error = "unknown parser failure";
    else ++out.warnings;
  }
  return out;
}

}  // namespace vl::formats::pdf
