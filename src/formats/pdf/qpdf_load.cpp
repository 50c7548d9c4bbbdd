#include "formats/pdf/qpdf_load.h"

// Only the std::shared_ptr forms of the parser's handles are used.
#define POINTERHOLDER_TRANSITION 4

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/InputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace vl::formats::pdf {

namespace {

// How many objects named as references in `document` its cross-references lack: each
// object's value is walked through its direct arrays and dictionaries (a stream's through its
// dictionary), never through the objects it names, so every object is looked at once.
constexpr size_t kMissingNamed = 5;

void count_missing(QPDF& document, uint64_t& missing, std::string& named) {
  const std::map<QPDFObjGen, QPDFXRefEntry> table = document.getXRefTable();
  std::set<QPDFObjGen> lacking;
  std::vector<QPDFObjectHandle> pending{document.getTrailer()};
  // An object that does not parse is passed over: what it named is lost with it.
  for (const auto& [og, entry] : table) {
    try {
      QPDFObjectHandle object = document.getObjectByObjGen(og);
      pending.push_back(object.isStream() ? object.getDict() : object);
    } catch (const std::exception&) {
    }
  }
  while (!pending.empty()) {
    QPDFObjectHandle value = pending.back();
    pending.pop_back();
    std::vector<QPDFObjectHandle> items;
    try {
      if (value.isArray()) {
        items = value.getArrayAsVector();
      } else if (value.isDictionary()) {
        for (const auto& [key, item] : value.getDictAsMap()) items.push_back(item);
      }
    } catch (const std::exception&) {
      continue;
    }
    for (QPDFObjectHandle& item : items) {
      if (item.isIndirect()) {
        const QPDFObjGen og = item.getObjGen();
        if (table.count(og) == 0 && lacking.insert(og).second && lacking.size() <= kMissingNamed) {
          named += (named.empty() ? "" : ", ") + og.unparse(' ') + " R";
        }
      } else if (item.isArray() || item.isDictionary()) {
        pending.push_back(item);
      }
    }
  }
  missing = lacking.size();
}

}  // namespace

bool qpdf_load_counts(const uint8_t* data, size_t size, uint64_t& objects, uint64_t& pages, bool& pages_broken,
                      bool& opened, uint64_t& missing, std::string& missing_named, std::string& error) {
  opened = false;
  missing = 0;
  // Everything the parser throws is a finding about the file, never a failure of ours.
  try {
    QPDF document;
    document.setSuppressWarnings(true);
    // The check is of the file as written: a file that opens only once its cross-references
    // are rebuilt is not sound.
    document.setAttemptRecovery(false);
    document.processMemoryFile("recovered file", reinterpret_cast<const char*>(data), size);
    opened = true;
    objects = document.getObjectCount();
    pages = 0;
    const size_t before = document.numWarnings();
    const std::vector<QPDFObjectHandle>& all = document.getAllPages();
    for (QPDFObjectHandle page : all) {
      if (page.isDictionary()) ++pages;
    }
    pages_broken = document.numWarnings() != before || (pages == 0 && !all.empty());
    count_missing(document, missing, missing_named);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown parser failure";
  }
  return false;
}

namespace {

// Thrown out of the parser's calls into ours once the check is to stop; of no type the parser
// catches, so that it ends the read where it is.
struct CheckStopped {};

// The check's stop question, asked at most once every `every` calls of poll() (at every
// check() call).
class StopPoll {
 public:
  explicit StopPoll(const QpdfStopped& stopped) : stopped_(stopped) {}
  void check() const {
    if (stopped_ && stopped_()) throw CheckStopped{};
  }
  void poll(uint32_t every) {
    if (++calls_ >= every) {
      calls_ = 0;
      check();
    }
  }

 private:
  const QpdfStopped& stopped_;
  uint32_t calls_ = 0;
};

// Operands and operators of a page's content between two looks at the stop question.
constexpr uint32_t kObjectsPerStopLook = 4096;
// Pieces of a stream's decoded data between two looks at the stop question.
constexpr uint32_t kPiecesPerStopLook = 16;

// Takes the content stream's objects and throws them away: only the parse matters.
class DiscardContent : public QPDFObjectHandle::ParserCallbacks {
 public:
  explicit DiscardContent(StopPoll& stop) : stop_(stop) {}
  void handleObject(QPDFObjectHandle object) override {
    stop_.poll(kObjectsPerStopLook);
    if (object.isOperator() && object.getOperatorValue().empty()) ++bad;
  }
  void handleEOF() override {}
  uint64_t bad = 0;

 private:
  StopPoll& stop_;
};

// Counts what a stream decodes to and ends the decode once it passes the limit.
constexpr const char* kBudgetText = "content check budget reached";

class CountingDiscard : public Pipeline {
 public:
  // sum_adler: also sums what the stream decodes to, as zlib's check of it does.
  CountingDiscard(uint64_t limit, StopPoll& stop, bool sum_adler = false)
      : Pipeline("counted", nullptr), limit_(limit), stop_(stop), sum_adler_(sum_adler) {}
  void write(unsigned char const* data, size_t length) override {
    stop_.poll(kPiecesPerStopLook);
    count += length;
    if (count > limit_) {
      over = true;
      throw std::length_error(kBudgetText);
    }
    if (sum_adler_ && length > 0) adler = adler32_z(adler, data, length);
  }
  void finish() override {}
  uint64_t count = 0;
  bool over = false;
  uLong adler = adler32_z(0L, Z_NULL, 0);

 private:
  uint64_t limit_;
  StopPoll& stop_;
  bool sum_adler_;
};

// The last bytes of a stream's raw data, and how many there were.
class RawTail : public Pipeline {
 public:
  explicit RawTail(StopPoll& stop) : Pipeline("raw tail", nullptr), stop_(stop) {}
  void write(unsigned char const* data, size_t length) override {
    stop_.poll(kPiecesPerStopLook);
    total += length;
    const size_t take = std::min(length, sizeof tail);
    const size_t keep = std::min(kept, sizeof tail - take);
    std::memmove(tail, tail + kept - keep, keep);
    std::memcpy(tail + keep, data + length - take, take);
    kept = keep + take;
  }
  void finish() override {}
  unsigned char tail[32] = {};
  size_t kept = 0;
  uint64_t total = 0;

 private:
  StopPoll& stop_;
};

// Hands a stream's raw data to a zlib check.
class ZlibCheckPipe : public Pipeline {
 public:
  ZlibCheckPipe(QpdfZlibCheck& check, StopPoll& stop) : Pipeline("zlib check", nullptr), check_(check), stop_(stop) {}
  void write(unsigned char const* data, size_t length) override {
    stop_.poll(kPiecesPerStopLook);
    check_.write(data, length);
  }
  void finish() override {}

 private:
  QpdfZlibCheck& check_;
  StopPoll& stop_;
};

// A run of reads straight on this long, once the reads have left it, is handed back whole.
constexpr uint64_t kFinishedRunLetGo = uint64_t{256} << 10;

// Follows the reads of a parser's source and tells `let_go` what a run of reads straight on has
// left more than a step behind, and the whole of a long run (kFinishedRunLetGo) once the reads
// go elsewhere: a long stream's data is read so once.
class RunLetGo {
 public:
  RunLetGo(const QpdfLetGo& let_go, uint64_t step) : let_go_(let_go), step_(step) {}

  void read(uint64_t start, size_t n) {
    if (!let_go_ || step_ == 0) return;
    if (start != run_end_) {
      // After a seek, a new run; the one before it, a stream's data, is not read again soon.
      if (run_end_ - run_start_ >= kFinishedRunLetGo) let_go_(run_start_, run_end_ - run_start_);
      run_start_ = start;
    }
    run_end_ = start + n;
    if (run_end_ - run_start_ >= 2 * step_) {
      const uint64_t keep_from = run_end_ - step_;
      let_go_(run_start_, keep_from - run_start_);
      run_start_ = keep_from;
    }
  }

 private:
  const QpdfLetGo& let_go_;
  uint64_t step_;
  uint64_t run_start_ = 0;
  uint64_t run_end_ = 0;
};

// Reads of the document between two looks at the stop question: the parser reads while it
// resolves objects and walks the page tree, which on a large document takes seconds.
constexpr uint32_t kReadsPerStopLook = 256;

// The document in memory, read as the parser reads memory, its reads followed by a RunLetGo
// and, every so many of them, the stop question asked.
class HandingBackSource : public BufferInputSource {
 public:
  HandingBackSource(const uint8_t* data, size_t size, const QpdfLetGo& let_go, uint64_t step, StopPoll& stop)
      // The parser only reads the buffer.
      : BufferInputSource("checked file", new Buffer(const_cast<uint8_t*>(data), size), true),
        runs_(let_go, step),
        stop_(stop) {}

  size_t read(char* into, size_t length) override {
    stop_.poll(kReadsPerStopLook);
    const qpdf_offset_t from = tell();
    const size_t n = BufferInputSource::read(into, length);
    if (from >= 0) runs_.read(static_cast<uint64_t>(from), n);
    return n;
  }

 private:
  RunLetGo runs_;
  StopPoll& stop_;
};

// The names of a stream's filters in order; none when /Filter is absent or is neither a name
// nor an array of names.
std::vector<std::string> filters_of(QPDFObjectHandle dict) {
  std::vector<std::string> out;
  QPDFObjectHandle filter = dict.getKey("/Filter");
  if (filter.isName()) {
    out.push_back(filter.getName());
  } else if (filter.isArray()) {
    for (QPDFObjectHandle item : filter.getArrayAsVector()) {
      if (!item.isName()) return {};
      out.push_back(item.getName());
    }
  }
  return out;
}

bool is_dct(const std::string& name) { return name == "/DCTDecode" || name == "/DCT"; }

// Whether a stream's data is zlib data that its one filter inflates to what the stream holds:
// FlateDecode alone, with no predictor applied after it.
bool inflates_to_content(QPDFObjectHandle dict, const std::vector<std::string>& filters) {
  if (filters.size() != 1 || (filters[0] != "/FlateDecode" && filters[0] != "/Fl")) return false;
  QPDFObjectHandle parms = dict.getKey("/DecodeParms");
  if (parms.isArray() && parms.getArrayNItems() == 1) parms = parms.getArrayItem(0);
  if (parms.isNull()) return true;
  if (!parms.isDictionary()) return false;
  QPDFObjectHandle predictor = parms.getKey("/Predictor");
  return predictor.isNull() || (predictor.isInteger() && predictor.getIntValue() <= 1);
}

bool is_pdf_space(unsigned char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Whether the zlib data of a stream that decoded to content whose Adler-32 is `adler` holds:
// the parser's decoder passes over zlib's own check, so data damaged inside its compressed
// blocks can decode, to other bytes, without a word. The check stored at the end of the data
// (before the blanks a writer may leave) is compared first; only a stream where it differs is
// inflated once more by `zlib`, and fails only where that says the data is damaged (a stream
// written without the check, or with bytes past its end, is not damaged for that).
bool zlib_check_holds(QPDFObjectHandle stream, uLong adler, StopPoll& stop, const QpdfZlibChecks& zlib) {
  bool attempted = false;
  RawTail raw(stop);
  if (!stream.pipeStreamData(&raw, &attempted, 0, qpdf_dl_none, true, false) || raw.total < 6) return true;
  size_t end = raw.kept;
  while (end > 0 && is_pdf_space(raw.tail[end - 1])) --end;
  if (end >= 4) {
    const unsigned char* c = raw.tail + end - 4;
    const uLong stored = (uLong{c[0]} << 24) | (uLong{c[1]} << 16) | (uLong{c[2]} << 8) | uLong{c[3]};
    if (stored == adler) return true;
  }
  const std::unique_ptr<QpdfZlibCheck> check = zlib();
  if (!check) return true;
  ZlibCheckPipe pipe(*check, stop);
  (void)stream.pipeStreamData(&pipe, &attempted, 0, qpdf_dl_none, true, false);
  return !check->damaged();
}

// Whether a stream whose last filter is DCT decodes: the filters before it undone by the
// parser, the picture they leave decoded by `jpeg`. Filters the parser has no decoder for
// leave the picture unread, as they leave any other stream. `failure` says why it did not.
bool dct_stream_decodes(QPDF& document, QPDFObjectHandle stream, const std::vector<std::string>& filters,
                        const QpdfJpegCheck& jpeg, std::string& failure) {
  bool attempted = false;
  if (!jpeg) {
    Pl_Discard discard;
    return stream.pipeStreamData(&discard, &attempted, 0, qpdf_dl_all, true, false);
  }
  std::shared_ptr<Buffer> picture;
  if (filters.size() == 1) {
    picture = stream.getRawStreamData();
  } else {
    // The same data under the filters before the last, in a stream of its own.
    QPDFObjectHandle dict = stream.getDict();
    std::vector<QPDFObjectHandle> leading = dict.getKey("/Filter").getArrayAsVector();
    leading.pop_back();
    QPDFObjectHandle parms = dict.getKey("/DecodeParms");
    QPDFObjectHandle leading_parms = QPDFObjectHandle::newNull();
    if (parms.isArray()) {
      std::vector<QPDFObjectHandle> items = parms.getArrayAsVector();
      if (!items.empty()) items.pop_back();
      leading_parms = QPDFObjectHandle::newArray(items);
    }
    QPDFObjectHandle before = QPDFObjectHandle::newStream(&document);
    before.replaceStreamData(stream.getRawStreamData(), QPDFObjectHandle::newArray(leading), leading_parms);
    Pl_Buffer undone("before the picture's filter");
    if (!before.pipeStreamData(&undone, &attempted, 0, qpdf_dl_specialized, true, false)) {
      failure = "the filters before DCTDecode do not decode";
      return false;
    }
    if (!attempted) return true;
    picture = undone.getBufferSharedPointer();
  }
  return jpeg(picture->getBuffer(), picture->getSize(), failure);
}

}  // namespace

QpdfContentCheck qpdf_check_content(const uint8_t* data, size_t size, const QpdfLetGo& let_go, uint64_t step,
                                    const QpdfJpegCheck& jpeg, const QpdfStopped& stopped, const QpdfZlibChecks& zlib) {
  QpdfContentCheck out;
  StopPoll stop(stopped);
  try {
    QPDF document;
    document.setSuppressWarnings(true);
    document.setAttemptRecovery(false);
    if ((let_go && step > 0) || stopped) {
      document.processInputSource(std::make_shared<HandingBackSource>(data, size, let_go, step, stop));
    } else {
      document.processMemoryFile("checked file", reinterpret_cast<const char*>(data), size);
    }
    out.loaded = true;
    stop.check();
    out.objects = document.getObjectCount();
    for (QPDFObjectHandle page : document.getAllPages()) {
      if (page.isDictionary()) ++out.dict_pages;
    }
    // What each stream decoded to, for the pages' budget; a stream left unchecked is absent.
    std::map<QPDFObjGen, uint64_t> decoded_sizes;
    std::set<QPDFObjGen> over_budget_streams;
    uint64_t decoded_total = 0;
    size_t budget_warnings = 0;
    stop.check();
    for (QPDFObjectHandle object : document.getAllObjects()) {
      if (!object.isStream()) continue;
      stop.check();
      ++out.streams;
      const size_t before = document.numWarnings();
      bool ok = false;
      bool over_budget = false;
      std::string failure;
      try {
        // Every filter the parser decodes, and the image data of DCT-coded pictures: a picture
        // that does not decode is as broken as any other stream. Each stream is decoded once.
        const std::vector<std::string> filters = filters_of(object.getDict());
        if (!filters.empty() && is_dct(filters.back())) {
          ok = dct_stream_decodes(document, object, filters, jpeg, failure);
        } else {
          const bool zlib_data = zlib && inflates_to_content(object.getDict(), filters);
          CountingDiscard counted(kMaxCheckedStreamBytes - decoded_total, stop, zlib_data);
          bool attempted = false;
          try {
            ok = object.pipeStreamData(&counted, &attempted, 0, qpdf_dl_specialized, true, false);
          } catch (const std::length_error&) {
            if (!counted.over) throw;
          }
          over_budget = counted.over;
          decoded_total += std::min(counted.count, kMaxCheckedStreamBytes - decoded_total);
          if (ok && !over_budget && zlib_data && attempted && !zlib_check_holds(object, counted.adler, stop, zlib)) {
            ok = false;
            failure = "FlateDecode: the data fails its zlib check (incorrect data check)";
          }
          if (ok && !over_budget) decoded_sizes[object.getObjGen()] = counted.count;
        }
      } catch (const std::exception& e) {
        ok = false;
        failure = e.what();
      }
      if (over_budget) {
        // The decode was ended here, not by the data: what the parser said of the end is ours.
        ++out.streams_unchecked;
        over_budget_streams.insert(object.getObjGen());
        budget_warnings += document.numWarnings() - before;
        continue;
      }
      if (!ok || document.numWarnings() != before) {
        ++out.streams_bad;
        if (out.first_bad_stream.empty() && !failure.empty()) {
          out.first_bad_stream = "object " + object.getObjGen().unparse(' ') + ": " + failure;
        }
      }
    }
    for (QPDFObjectHandle page : document.getAllPages()) {
      stop.check();
      ++out.pages;
      // The page's content as its streams decoded above: a page with a stream left unread
      // for the budget, or longer than the parser may hold, is not read.
      uint64_t content_bytes = 0;
      bool unread = false;
      try {
        for (QPDFObjectHandle stream : QPDFPageObjectHelper(page).getPageContents()) {
          if (!stream.isStream()) continue;
          if (over_budget_streams.count(stream.getObjGen()) > 0) unread = true;
          if (const auto found = decoded_sizes.find(stream.getObjGen()); found != decoded_sizes.end()) content_bytes += found->second;
        }
      } catch (const std::exception&) {
      }
      if (unread || content_bytes > kMaxParsedPageContentBytes) {
        ++out.pages_unchecked;
        continue;
      }
      const size_t before = document.numWarnings();
      bool ok = true;
      try {
        DiscardContent content(stop);
        QPDFPageObjectHelper(page).parseContents(&content);
        ok = content.bad == 0;
      } catch (const std::exception&) {
        ok = false;
      }
      if (!ok || document.numWarnings() != before) ++out.pages_bad;
    }
    std::vector<QPDFExc> warnings = document.getWarnings();
    for (const QPDFExc& warning : warnings) {
      if (std::string_view(warning.what()).find(kBudgetText) != std::string_view::npos) continue;
      if (out.first_warning.empty()) out.first_warning = warning.what();
    }
    out.warnings = warnings.size() - std::min(budget_warnings, warnings.size());
  } catch (const CheckStopped&) {
    out.cancelled = true;
  } catch (const std::exception& e) {
    if (!out.loaded) out.error = e.what();
    else if (out.first_warning.empty()) out.first_warning = e.what(), ++out.warnings;
  } catch (...) {
    if (!out.loaded) out.error = "unknown parser failure";
    else ++out.warnings;
  }
  return out;
}

namespace {

// A file the parser reads through a function, in the manner of its own buffer source, telling
// `let_go` what a long run of reads straight on has left a step behind (as HandingBackSource),
// and the whole of a long run once the reads go elsewhere.
class ReadSource : public InputSource {
 public:
  ReadSource(uint64_t size, const QpdfRead& read, const QpdfLetGo& let_go, uint64_t step)
      : size_(static_cast<qpdf_offset_t>(size)), read_(read), runs_(let_go, step) {}

  qpdf_offset_t findAndSkipNextEOL() override {
    if (at_ >= size_) {
      last_offset = at_ = size_;
      return size_;
    }
    char chunk[4096];
    // The end of the line, then every end-of-line byte after it.
    qpdf_offset_t eol = -1;
    while (at_ < size_) {
      const size_t n = fill(chunk, sizeof chunk);
      if (n == 0) break;
      size_t i = 0;
      if (eol < 0) {
        while (i < n && chunk[i] != '\r' && chunk[i] != '\n') ++i;
        if (i == n) {
          at_ += static_cast<qpdf_offset_t>(n);
          continue;
        }
        eol = at_ + static_cast<qpdf_offset_t>(i);
      }
      while (i < n && (chunk[i] == '\r' || chunk[i] == '\n')) ++i;
      at_ += static_cast<qpdf_offset_t>(i);
      if (i < n) break;
    }
    if (eol < 0) eol = at_ = size_;
    return eol;
  }
  std::string const& getName() const override { return name_; }
  qpdf_offset_t tell() override { return at_; }
  void seek(qpdf_offset_t offset, int whence) override {
    qpdf_offset_t to = offset;
    if (whence == SEEK_END) to = size_ + offset;
    if (whence == SEEK_CUR) to = at_ + offset;
    if (to < 0) throw std::runtime_error(name_ + ": seek before the start of the file");
    at_ = to;
  }
  void rewind() override { at_ = 0; }
  size_t read(char* into, size_t length) override {
    if (at_ >= size_) {
      last_offset = size_;
      return 0;
    }
    last_offset = at_;
    const size_t n = fill(into, length);
    const auto start = static_cast<uint64_t>(at_);
    at_ += static_cast<qpdf_offset_t>(n);
    runs_.read(start, n);
    return n;
  }
  void unreadCh(char) override {
    if (at_ > 0) --at_;
  }

 private:
  // Up to `length` bytes at the current offset, which stays where it is.
  size_t fill(char* into, size_t length) {
    const auto want = static_cast<size_t>(std::min<qpdf_offset_t>(static_cast<qpdf_offset_t>(length), size_ - at_));
    const size_t n = want == 0 ? 0 : read_(static_cast<uint64_t>(at_), reinterpret_cast<uint8_t*>(into), want);
    if (n != want) throw std::runtime_error(name_ + ": the file could not be read");
    return n;
  }

  const std::string name_ = "rebuilt file";
  qpdf_offset_t size_;
  qpdf_offset_t at_ = 0;
  const QpdfRead& read_;
  RunLetGo runs_;
};

// The writer's bytes gathered into pieces of a mebibyte for the sink; a longer write goes on whole.
class SinkPipeline : public Pipeline {
 public:
  struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("the write was stopped") {}
  };
  static constexpr size_t kPiece = size_t{1} << 20;

  explicit SinkPipeline(const QpdfSink& sink) : Pipeline("rebuilt file", nullptr), sink_(sink) {
    held_.reserve(kPiece);
  }
  void write(unsigned char const* data, size_t len) override {
    // A stream's data goes on as it is, without another copy.
    if (len >= kPiece) {
      hand_on();
      if (!sink_(data, len)) throw Stopped();
      bytes += len;
      return;
    }
    while (len > 0) {
      const size_t n = std::min(len, kPiece - held_.size());
      held_.insert(held_.end(), data, data + n);
      data += n;
      len -= n;
      if (held_.size() == kPiece) hand_on();
    }
  }
  void finish() override { hand_on(); }
  uint64_t bytes = 0;

 private:
  void hand_on() {
    if (held_.empty()) return;
    if (!sink_(held_.data(), held_.size())) throw Stopped();
    bytes += held_.size();
    held_.clear();
  }
  const QpdfSink& sink_;
  std::vector<uint8_t> held_;
};

// What the page tree names that is gone: pages the tree lists that are not dictionaries, and
// content streams a page lists that are not streams. The writer would keep each as a null,
// which readers complain of; they are left out (their loss is counted as missing objects).
// Gives how many went.
uint64_t drop_lost_pages_and_contents(QPDF& document) {
  uint64_t dropped = 0;
  std::vector<QPDFObjectHandle> pages = document.getAllPages();
  const auto lost = std::count_if(pages.begin(), pages.end(), [](QPDFObjectHandle& p) { return !p.isDictionary(); });
  QPDFObjectHandle root = document.getRoot().getKey("/Pages");
  if (lost > 0 && root.isDictionary()) {
    // One level under the root, each page with what it inherited from the nodes above it.
    document.pushInheritedAttributesToPage();
    std::vector<QPDFObjectHandle> kept;
    for (QPDFObjectHandle& page : pages) {
      if (!page.isDictionary()) continue;
      page.replaceKey("/Parent", root);
      kept.push_back(page);
    }
    root.replaceKey("/Kids", QPDFObjectHandle::newArray(kept));
    root.replaceKey("/Count", QPDFObjectHandle::newInteger(static_cast<long long>(kept.size())));
    document.updateAllPagesCache();
    dropped += static_cast<uint64_t>(lost);
    pages = document.getAllPages();
  }
  for (QPDFObjectHandle& page : pages) {
    if (!page.isDictionary() || !page.hasKey("/Contents")) continue;
    QPDFObjectHandle contents = page.getKey("/Contents");
    if (contents.isStream()) continue;
    if (!contents.isArray()) {
      page.removeKey("/Contents");
      ++dropped;
      continue;
    }
    std::vector<QPDFObjectHandle> streams;
    for (QPDFObjectHandle item : contents.getArrayAsVector()) {
      if (item.isStream()) streams.push_back(item);
    }
    const size_t gone = static_cast<size_t>(contents.getArrayNItems()) - streams.size();
    if (gone == 0) continue;
    dropped += gone;
    if (streams.empty()) {
      page.removeKey("/Contents");
    } else {
      page.replaceKey("/Contents", QPDFObjectHandle::newArray(streams));
    }
  }
  return dropped;
}

// The names of the fonts a page's content selects (the name before each Tf).
class FontNames : public QPDFObjectHandle::ParserCallbacks {
 public:
  void handleObject(QPDFObjectHandle object) override {
    if (!object.isOperator()) {
      if (operands_.size() == 2) operands_.erase(operands_.begin());
      operands_.push_back(object);
      return;
    }
    if (object.getOperatorValue() == "Tf" && operands_.size() == 2 && operands_[0].isName()) {
      names.insert(operands_[0].getName());
    }
    operands_.clear();
  }
  void handleEOF() override {}
  std::set<std::string> names;

 private:
  std::vector<QPDFObjectHandle> operands_;
};

QPDFObjectHandle standard_font() {
  QPDFObjectHandle font = QPDFObjectHandle::newDictionary();
  font.replaceKey("/Type", QPDFObjectHandle::newName("/Font"));
  font.replaceKey("/Subtype", QPDFObjectHandle::newName("/Type1"));
  font.replaceKey("/BaseFont", QPDFObjectHandle::newName("/Helvetica"));
  font.replaceKey("/Encoding", QPDFObjectHandle::newName("/WinAnsiEncoding"));
  return font;
}

// The decoded length of a page's content, as far as its streams say (/DL, else the raw length
// times the most a parser lets one byte of DEFLATE data become).
uint64_t content_length_bound(QPDFObjectHandle page) {
  uint64_t total = 0;
  for (QPDFObjectHandle stream : QPDFPageObjectHelper(page).getPageContents()) {
    if (!stream.isStream()) continue;
    QPDFObjectHandle length = stream.getDict().getKey("/Length");
    const uint64_t raw =
        length.isInteger() && length.getIntValue() > 0 ? static_cast<uint64_t>(length.getIntValue()) : 0;
    total += raw * 1032;
  }
  return total;
}

// Fonts that a page's resources name and that are gone are replaced by a standard font, as a
// viewer does when it shows the page, so that the text drawn in them is still there to read
// (in other shapes); a font dictionary that is gone whole, or that a page lacks, gets one for
// each name the page's content selects. Gives how many names were given the standard font.
uint64_t substitute_lost_fonts(QPDF& document) {
  const std::map<QPDFObjGen, QPDFXRefEntry> table = document.getXRefTable();
  const auto gone = [&table](QPDFObjectHandle& value) {
    return value.isIndirect() && table.count(value.getObjGen()) == 0;
  };
  uint64_t substituted = 0;
  for (QPDFObjectHandle page : document.getAllPages()) {
    if (!page.isDictionary()) continue;
    QPDFObjectHandle resources = QPDFPageObjectHelper(page).getAttribute("/Resources", false);
    if (!resources.isDictionary()) continue;
    QPDFObjectHandle fonts = resources.getKey("/Font");
    if (fonts.isDictionary()) {
      for (auto [name, font] : fonts.getDictAsMap()) {
        if (!gone(font)) continue;
        fonts.replaceKey(name, standard_font());
        ++substituted;
      }
      continue;
    }
    // A dictionary that is gone, or none at all where the content selects fonts.
    if (!gone(fonts) && !fonts.isNull()) continue;
    // The parser holds a page's content whole while it reads it.
    if (content_length_bound(page) > kMaxParsedPageContentBytes) continue;
    FontNames used;
    try {
      QPDFPageObjectHelper(page).parseContents(&used);
    } catch (const std::exception&) {}
    if (used.names.empty()) continue;
    QPDFObjectHandle made = QPDFObjectHandle::newDictionary();
    for (const std::string& name : used.names) made.replaceKey(name, standard_font());
    resources.replaceKey("/Font", made);
    substituted += used.names.size();
  }
  return substituted;
}

}  // namespace

QpdfRewrite qpdf_rewrite(uint64_t size, const QpdfRead& read, const QpdfSink& sink, const QpdfLetGo& let_go,
                         uint64_t step) {
  QpdfRewrite out;
  try {
    QPDF document;
    document.setSuppressWarnings(true);
    // The file read is one the repair wrote: it must open as written.
    document.setAttemptRecovery(false);
    document.processInputSource(std::make_shared<ReadSource>(size, read, let_go, step));
    out.objects = document.getObjectCount();
    const size_t before = document.numWarnings();
    const std::vector<QPDFObjectHandle>& all = document.getAllPages();
    for (QPDFObjectHandle page : all) {
      if (page.isDictionary()) ++out.pages;
    }
    out.pages_broken = document.numWarnings() != before || (out.pages == 0 && !all.empty());
    count_missing(document, out.missing, out.missing_named);
    out.loaded = true;
    if (sink) {
      out.dropped = drop_lost_pages_and_contents(document);
      out.fonts_substituted = substitute_lost_fonts(document);
      SinkPipeline pipe(sink);
      try {
        QPDFWriter writer(document);
        writer.setOutputPipeline(&pipe);
        writer.setObjectStreamMode(qpdf_o_generate);
        writer.setDecodeLevel(qpdf_dl_none);
        writer.setCompressStreams(true);
        writer.setPreserveEncryption(false);
        writer.write();
        out.written = true;
      } catch (const SinkPipeline::Stopped&) {
        out.sink_stopped = true;
        out.error = "the write was stopped";
      }
      out.bytes = pipe.bytes;
    }
    std::vector<QPDFExc> warnings = document.getWarnings();
    out.warnings = warnings.size();
    if (!warnings.empty()) out.first_warning = warnings.front().what();
  } catch (const std::exception& e) {
    out.written = false;
    out.error = e.what();
  } catch (...) {
    out.written = false;
    out.error = "unknown parser failure";
  }
  return out;
}

}  // namespace vl::formats::pdf
