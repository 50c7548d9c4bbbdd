#include "formats/pdf/qpdf_load.h"

// Only the std::shared_ptr forms of the parser's handles are used.
#define POINTERHOLDER_TRANSITION 4

#include <exception>
#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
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

// The document in memory, read as the parser reads memory, telling `let_go` what a run of reads
// straight on has left more than a step behind: a long stream's data is read so once.
class HandingBackSource : public BufferInputSource {
 public:
  HandingBackSource(const uint8_t* data, size_t size, const QpdfLetGo& let_go, uint64_t step)
      // The parser only reads the buffer.
      : BufferInputSource("checked file", new Buffer(const_cast<uint8_t*>(data), size), true),
        let_go_(let_go),
        step_(step) {}

  size_t read(char* into, size_t length) override {
    const qpdf_offset_t from = tell();
    const size_t n = BufferInputSource::read(into, length);
    if (from < 0) return n;
    const auto start = static_cast<uint64_t>(from);
    if (start != run_end_) run_start_ = start;  // after a seek, a new run
    run_end_ = start + n;
    if (run_end_ - run_start_ >= 2 * step_) {
      const uint64_t keep_from = run_end_ - step_;
      let_go_(run_start_, keep_from - run_start_);
      run_start_ = keep_from;
    }
    return n;
  }

 private:
  const QpdfLetGo& let_go_;
  uint64_t step_;
  uint64_t run_start_ = 0;
  uint64_t run_end_ = 0;
};

}  // namespace

QpdfContentCheck qpdf_check_content(const uint8_t* data, size_t size, const QpdfLetGo& let_go, uint64_t step) {
  QpdfContentCheck out;
  try {
    QPDF document;
    document.setSuppressWarnings(true);
    document.setAttemptRecovery(false);
    if (let_go && step > 0) {
      document.processInputSource(std::make_shared<HandingBackSource>(data, size, let_go, step));
    } else {
      document.processMemoryFile("checked file", reinterpret_cast<const char*>(data), size);
    }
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
