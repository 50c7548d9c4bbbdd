// The call into qpdf, kept apart: qpdf's headers build only as C++17 under clang, so this
// header holds nothing newer and its source is compiled in that mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vl::formats::pdf {

// Loads the document from memory without rebuilding broken cross-references. True with the
// counts when it loads; false with the parser's text when it does not. Never throws.
// `pages_broken`: the page tree gave no page as a dictionary where it named some, or the parser
// warned while reading it. `opened`: the file itself opened (also when its catalog or page tree
// then failed to read).
// `missing`: how many objects the document's objects (and its trailer) refer to that its
// cross-references do not hold, and the first few of them as "N G R" in `missing_named`.
bool qpdf_load_counts(const uint8_t* data, size_t size, uint64_t& objects, uint64_t& pages, bool& pages_broken,
                      bool& opened, uint64_t& missing, std::string& missing_named, std::string& error);

// What a full read of a document's content found: every object resolved, every stream's data
// decoded (every filter the parser decodes, DCT-coded images by the JPEG check below; the
// image codecs it has no decoder for are left to the viewer) and every page's content stream
// parsed into its operators and operands.
struct QpdfContentCheck {
  bool loaded = false;
  std::string error;  // why the document did not load
  uint64_t objects = 0;     // as qpdf_load_counts counts them
  uint64_t dict_pages = 0;  // page-tree entries whose object is a dictionary
  uint64_t streams = 0, streams_bad = 0;
  std::string first_bad_stream;  // the object and the decoder's text, for a DCT-coded image
  uint64_t pages = 0, pages_bad = 0;
  // Streams and pages the check did not finish because they hold more than its budgets: too
  // large to check here, which says nothing of damage.
  uint64_t streams_unchecked = 0, pages_unchecked = 0;
  uint64_t warnings = 0;  // every warning of the parser over the whole read
  std::string first_warning;
  // The read was stopped part-way: nothing above says anything of the document.
  bool cancelled = false;
};

// What one check decodes at most, all streams together: a stream past it is left unchecked.
// A few megabytes of DEFLATE data can describe gigabytes.
inline constexpr uint64_t kMaxCheckedStreamBytes = uint64_t{1} << 30;
// The most decoded content of one page that its operators are read from: the parser holds a
// page's content whole while it reads it.
inline constexpr uint64_t kMaxParsedPageContentBytes = uint64_t{64} << 20;

// What the parser has read and will not soon read again, as an offset and a length into the
// data: the bytes of a long run of reads straight on (a stream's data), more than `step`
// behind the run's end.
using QpdfLetGo = std::function<void(uint64_t offset, uint64_t length)>;

// Whether the data of a DCT-coded image, a whole JPEG picture, decodes without fault: true, or
// false with the decoder's text in `failure`.
using QpdfJpegCheck = std::function<bool(const uint8_t* data, size_t size, std::string& failure)>;

// Whether the read is to stop (its job was cancelled); looked at between streams, between
// pictures and pages, and while a stream decodes or a page's content is parsed.
using QpdfStopped = std::function<bool()>;

// One FlateDecode stream's zlib data inflated to nowhere, handed over piece by piece in order:
// whether the decompressor found the data damaged (it does not inflate, or fails zlib's own
// check of what it inflates to), once the last piece is in.
class QpdfZlibCheck {
 public:
  virtual ~QpdfZlibCheck() = default;
  virtual void write(const uint8_t* data, size_t size) = 0;
  virtual bool damaged() = 0;
};
// Makes the check of the next stream.
using QpdfZlibChecks = std::function<std::unique_ptr<QpdfZlibCheck>()>;

// Never throws; the parser's own failures are findings. `let_go` may be empty. Each DCT-coded
// stream is decoded once: by `jpeg` when given, else by the parser's own JPEG decoder, which
// fails only on errors and lets the decoder's warnings about damaged data pass. Once `stopped`
// (when given) answers true, the read ends soon after, with `cancelled` set. The parser's
// decoder passes over zlib's own check of what a stream inflates to: with `zlib`, a stream
// with FlateDecode alone whose content does not sum to the check at the end of its data is
// inflated once more by it, and is a finding where it says the data is damaged.
QpdfContentCheck qpdf_check_content(const uint8_t* data, size_t size, const QpdfLetGo& let_go = {},
                                    uint64_t step = uint64_t{4} << 20, const QpdfJpegCheck& jpeg = {},
                                    const QpdfStopped& stopped = {}, const QpdfZlibChecks& zlib = {});

// The document the parser reads through `read` (up to `length` bytes at `offset` into `into`,
// giving how many: fewer only at the end of the file's `size` bytes), loaded as it is written
// (no rebuilt cross-references) and, when `sink` is given, written anew by the parser's writer:
// objects that are not streams packed into object streams of its own, streams copied as they
// are (data that no filter compresses is compressed), objects that nothing refers to left out,
// what the page tree lists that is gone left out of it, and a font a page names that is gone
// replaced by a standard one.
// The written bytes go to `sink` in order, in pieces of a mebibyte or more; a sink that answers
// false stops the write. `let_go` as for qpdf_check_content, with offsets into the file read,
// and of every long run of reads straight on once the reads have left it.
// Never throws.
using QpdfRead = std::function<size_t(uint64_t offset, uint8_t* into, size_t length)>;
using QpdfSink = std::function<bool(const uint8_t* data, size_t size)>;
struct QpdfRewrite {
  bool loaded = false;   // the document opened and its page tree was read
  bool written = false;  // every byte of the new file went to the sink
  bool sink_stopped = false;
  std::string error;     // why it did not load, or why the write failed
  uint64_t objects = 0;  // as qpdf_load_counts counts them, in the file read
  uint64_t pages = 0;
  bool pages_broken = false;
  uint64_t missing = 0;  // as qpdf_load_counts counts them, in the file read
  std::string missing_named;
  // Pages the page tree lists and content streams a page lists that are gone (not a
  // dictionary, not a stream), left out of the copy.
  uint64_t dropped = 0;
  // Fonts a page's resources name that are gone, given a standard font so that their text shows.
  uint64_t fonts_substituted = 0;
  uint64_t bytes = 0;     // written to the sink
  uint64_t warnings = 0;  // the parser's, over the load and the write
  std::string first_warning;
};
QpdfRewrite qpdf_rewrite(uint64_t size, const QpdfRead& read, const QpdfSink& sink, const QpdfLetGo& let_go = {},
                         uint64_t step = uint64_t{4} << 20);

}  // namespace vl::formats::pdf
