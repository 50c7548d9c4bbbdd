// The low-level structure of a PDF file read without a full parser: indirect-object headers,
// the inventory of every object found by scanning, textual dictionary lookups, where an
// object's stream data lies, and the cross-reference section that `startxref` points to.
// Everything here is tolerant: damaged input gives no value or an error text, never a failure
// (only cancellation fails the scan).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"
#include "formats/common.h"

namespace vl::formats::pdf {

inline constexpr uint64_t kMaxScannedObjects = 1'000'000;
// The largest object number read: a larger one is taken for damage, in an object's header as
// in an object stream's index.
inline constexpr uint64_t kMaxObjectNumber = 9'999'999;
inline constexpr uint64_t kUnterminatedObjectWindow = 65'536;
inline constexpr uint64_t kMaxXrefSubsectionEntries = 10'000'000;
inline constexpr uint64_t kMaxXrefIndexNumbers = 20'000;

// NUL, tab, LF, FF, CR and space.
bool is_pdf_whitespace(uint8_t byte);
// Whitespace and % ( ) / < > [ ] { }.
bool is_key_delimiter(uint8_t byte);

// Small readers shared by the PDF code. Positions past the buffer read as nothing.
uint64_t skip_pdf_whitespace(Bytes data, uint64_t position);
// [begin, end) with both ends clamped to the buffer.
Bytes byte_range(Bytes data, uint64_t begin, uint64_t end);
// 1 to 19 decimal digits that fit 64 bits; on success `position` moves past them.
std::optional<uint64_t> read_unsigned_integer(Bytes data, uint64_t& position);
// An optional sign and 1 to 18 digits; on success `position` moves past them.
std::optional<int64_t> read_signed_integer(Bytes data, uint64_t& position);

struct PdfObjectHeader {
  uint64_t number = 0;
  uint64_t generation = 0;
  uint64_t body_start = 0;  // just after "obj"

  friend bool operator==(const PdfObjectHeader&, const PdfObjectHeader&) = default;
};

struct PdfObjectSpan {
  bool has_endobj = false;
  uint64_t endobj_end = 0;  // after "endobj", or the buffer length
  uint64_t number = 0;
  uint64_t generation = 0;
  uint64_t header_offset = 0;
  uint64_t body_end = 0;
  bool is_catalog = false;
  // No "endobj" of its own: the object's text stops where the next object's header starts a
  // line (body_end), so the object is whole but for its closing keyword.
  bool ends_at_next_header = false;

  friend bool operator==(const PdfObjectSpan&, const PdfObjectSpan&) = default;
};

struct XrefInfo {
  std::optional<std::string> error;
  std::optional<std::string> note;
  std::string kind;
  uint64_t entries = 0;
  uint64_t wrong_offsets = 0;
  bool has_root = false;
};

// Half-open byte ranges into the file.
struct ByteRange {
  uint64_t begin = 0;
  uint64_t end = 0;
};

struct StreamLocation {
  ByteRange dictionary;  // body_start up to the keyword "stream"
  ByteRange data;        // the raw stream bytes
};

struct ObjectStreamInfo;

// "N G obj" at `position`; the number at most 9,999,999 and the generation at most 65,535.
std::optional<PdfObjectHeader> parse_object_header(Bytes data, uint64_t position);
// `/Type /Catalog` in the dictionary part (before any "stream") of [start, end).
bool is_catalog_object(Bytes data, uint64_t start, uint64_t end);
// Every object header in file order, with where each object ends. An object whose "endobj" is
// missing ends where the next header starts a line (outside stream data), never at a later
// object's "endobj".
[[nodiscard]] Result<std::vector<PdfObjectSpan>> scan_pdf_objects(Bytes data, const CancelFlag& cancel);

// What the inspection of a file learnt that its rebuild would learn again.
struct PdfScan {
  std::vector<PdfObjectSpan> spans;  // as scan_pdf_objects finds them
  bool names_no_encrypt = false;     // "/Encrypt" occurs nowhere in the file
};
// Within one repair (a decoding memo scope whose source is `data`), the inspection keeps its
// scan of the file for the rebuild, which takes it: one scan of the same bytes serves both.
// Elsewhere nothing is kept and nothing is taken.
void keep_pdf_scan(Bytes data, PdfScan scan);
std::optional<PdfScan> take_pdf_scan(Bytes data);

// The last `needle` (not empty) that starts at or before `before`, as std::string_view::rfind
// finds it.
std::optional<size_t> rfind_bytes(Bytes data, std::string_view needle, size_t before = SIZE_MAX);

// Textual dictionary helpers: first match wins, nesting is ignored.
std::optional<uint64_t> find_key_value(Bytes region, std::string_view key);
std::optional<int64_t> read_int_value(Bytes region, std::string_view key);
std::optional<std::vector<int64_t>> read_int_array(Bytes region, std::string_view key, uint64_t max_count);
bool name_value_is(Bytes region, std::string_view key, std::string_view name);

// Where an object stands in a document's page tree, read from its dictionary text (nested
// dictionaries are not told apart, as above).
enum class TreeRole : uint8_t { None, Catalog, Pages, Page };
struct TreeFacts {
  TreeRole role = TreeRole::None;
  std::optional<uint64_t> ref;  // a page's or a node's /Parent, a catalog's /Pages
  int64_t count = 0;            // a node's /Count

  friend bool operator==(const TreeFacts&, const TreeFacts&) = default;
};
TreeFacts tree_facts(Bytes dictionary);

// Where the span's stream lies. `no_endstream_from` is shared by one caller's successive
// calls (start at the largest value): no "endstream" exists at or after it.
inline constexpr uint64_t kNoEndstreamUnknown = std::numeric_limits<uint64_t>::max();
std::optional<StreamLocation> find_stream_data(Bytes data, const PdfObjectSpan& span, uint64_t& no_endstream_from);

// The one cross-reference section at `offset` (a table or a stream), each in-use entry
// checked against the object at its offset. Never fails; errors are in the result.
XrefInfo read_pdf_xref(Bytes data, uint64_t offset, const std::vector<ObjectStreamInfo>& object_streams,
                       const CancelFlag& cancel);

}  // namespace vl::formats::pdf
