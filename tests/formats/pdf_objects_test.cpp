// The PDF object layer: headers, the object scan, the textual dictionary helpers, stream
// locations, the cross-reference reader, stream decoding and object streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <variant>

#include "formats/pdf/objects.h"
#include "formats/pdf/objstm.h"
#include "formats/walk_window.h"
#include "repair/pdf_support.h"

namespace vl::formats::pdf {
namespace {

using test::build_pdf;
using test::ByteVec;
using test::bytes_of;
using test::compress;
using test::stream_object;

// A string literal passed here becomes a temporary that lives only until the end of the full
// expression. The tests therefore use view("...") directly inside the call that reads it, and keep
// the text in a named string where the view itself is kept, as with the dictionary d further down.
Bytes view(const std::string& s) { return as_bytes(s); }

// The third number of a wanted header is the offset just past the "obj" keyword, counted from the
// start of the buffer: "12  3\r\nobj (" gives 2 digits, 2 blanks, 1 digit, 2 line-end bytes and 3
// letters, so 10.
TEST(PdfObjectHeader, RecognisesOnlyWellFormedHeaders) {
  struct Case {
    std::string text;
    std::optional<PdfObjectHeader> want;
  };
  // The rows pin both sides of each limit: object numbers go up to 9999999 and generations up to
  // 65535, and one more in either is refused. Of the two 20-digit numbers, the first still fits in
  // 64 unsigned bits and the second does not, so a parser that wraps on overflow could not pass by
  // luck on both. A blank must stand between the generation and the keyword, and what follows the
  // keyword decides as well: "<" or the end of the buffer is accepted, a letter or ")" is not.
  const std::vector<Case> cases = {
      {"1 0 obj<<", PdfObjectHeader{1, 0, 7}},
      {"12  3\r\nobj (", PdfObjectHeader{12, 3, 10}},
      {"9999999 65535 obj", PdfObjectHeader{9'999'999, 65'535, 17}},
      {"7 0 obj", PdfObjectHeader{7, 0, 7}},  // the buffer ends right after the keyword
      {"1 0 objx", std::nullopt},
      {"1 0 obj)", std::nullopt},
      {"10000000 0 obj", std::nullopt},
      {"1 65536 obj", std::nullopt},
      {"1 0obj", std::nullopt},
      {"1 obj", std::nullopt},
      {"12345678901234567890 0 obj", std::nullopt},
      {"99999999999999999999 0 obj", std::nullopt},
      {"x 0 obj", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_object_header(view(c.text), 0), c.want) << c.text;
  // The start offset 100 lies far past the 7 bytes of text; the parser must answer with no header,
  // not read there.
  EXPECT_EQ(parse_object_header(view("1 0 obj"), 100), std::nullopt);
}

// A header is accepted only where the byte before it lets one start. The first text checks every
// field of one complete object, the table after it only counts how many objects are found.
TEST(PdfObjectScan, FindsObjectsWhereHeadersMayStart) {
  const CancelFlag cancel;
  const std::string catalog = "%PDF-1.7\n1 0 obj\n<< /Type /Catalog >>\nendobj\n";
  auto spans = scan_pdf_objects(view(catalog), cancel);
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 1u);
  EXPECT_TRUE((*spans)[0].has_endobj);
  EXPECT_TRUE((*spans)[0].is_catalog);
  EXPECT_EQ((*spans)[0].header_offset, 9u);
  // The text ends with one newline after "endobj", so size() - 1 is the offset just past the
  // keyword: the end is exclusive and leaves the line end out.
  EXPECT_EQ((*spans)[0].endobj_end, catalog.size() - 1);

  struct Case {
    std::string text;
    size_t spans;
  };
  // A letter glued to the front of the number hides the header, while "]" and ">" do not. In the
  // nested row "2 0 obj" does start a line, but ")" follows it, which the header parser refuses;
  // "3 0 obj" comes after the "endobj" on the same line and still counts, giving 2. In the last
  // row the scan must not start inside a number either, or the tail "0000000 0 obj" of the first
  // header would be taken as an object.
  const std::vector<Case> cases = {
      {"%PDF-1.7\n1 0 objx << >> endobj", 0},
      {"%PDF-1.7\nx1 0 obj << >> endobj", 0},
      {"%PDF-1.7\n]1 0 obj << >> endobj", 1},
      {"%PDF-1.7\n>1 0 obj << >> endobj", 1},
      // A header inside an object's text is not seen.
      {"%PDF-1.7\n1 0 obj (\n2 0 obj) endobj 3 0 obj null endobj", 2},
      {"%PDF-1.7\n10000000 0 obj null endobj\n1 65536 obj null endobj", 0},
  };
  for (const auto& c : cases) {
    auto found = scan_pdf_objects(view(c.text), cancel);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size(), c.spans) << c.text;
  }
}

TEST(PdfObjectScan, UnterminatedObjectsEndAtTheNextHeaderWithinAWindow) {
  const CancelFlag cancel;
  std::string text = "%PDF-1.7\n1 0 obj\n<< /Length 5 >>\n2 0 obj\n<< /Type /Catalog >>\n";
  // The tail has to be longer than kUnterminatedObjectWindow, otherwise the end expected below for
  // the second object would lie past the text and the window would not be what ends it.
  text += std::string(100'000, 'a');
  auto spans = scan_pdf_objects(view(text), cancel);
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 2u);
  const auto& first = (*spans)[0];
  const auto& second = (*spans)[1];
  EXPECT_FALSE(first.has_endobj);
  // Without an "endobj" the two ends part ways: endobj_end falls back to the end of the whole
  // text, while body_end is where the object's own content stops, here at the next header.
  EXPECT_EQ(first.endobj_end, text.size());
  EXPECT_EQ(first.body_end, second.header_offset);
  EXPECT_FALSE(first.is_catalog);
  EXPECT_FALSE(second.has_endobj);
  // The 7 is the length of "2 0 obj", so the window is counted from the end of the header and not
  // from its start. The catalog dictionary stands at the front of that window, which is why the
  // object is still recognised as one.
  EXPECT_EQ(second.body_end, second.header_offset + 7 + kUnterminatedObjectWindow);
  EXPECT_TRUE(second.is_catalog);
}

// An object that lost its "endobj" must not swallow the next one up to that one's "endobj".
TEST(PdfObjectScan, AMissingEndobjEndsWhereTheNextHeaderStartsALine) {
  const CancelFlag cancel;
  // Four objects are expected from six header-like strings: "4 0 obj" stands in the stream data of
  // object 3, and "6 0 obj" stands in the middle of a line. Object 1 is cut short by object 2, and
  // must keep its own /Catalog without lending it to object 2.
  const std::string text =
      "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\n2 0 obj\n<< /Type /Pages >>\nendobj\n"
      "3 0 obj\n<< /Length 12 >>\nstream\nx\n4 0 obj y\nendstream\nendobj\n"
      "5 0 obj (a 6 0 obj inside a line) endobj\n";
  auto spans = scan_pdf_objects(view(text), cancel);
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 4u);
  const auto& first = (*spans)[0];
  EXPECT_FALSE(first.has_endobj);
  EXPECT_TRUE(first.ends_at_next_header);
  // The search finds the header and not the reference before it, since "/Pages 2 0 R" does not
  // contain "2 0 obj".
  EXPECT_EQ(first.body_end, text.find("2 0 obj"));
  EXPECT_TRUE(first.is_catalog);
  EXPECT_EQ((*spans)[1].number, 2u);
  EXPECT_TRUE((*spans)[1].has_endobj);
  EXPECT_FALSE((*spans)[1].is_catalog);
  // A header inside stream data, or one that does not start a line, ends nothing.
  EXPECT_EQ((*spans)[2].number, 3u);
  EXPECT_TRUE((*spans)[2].has_endobj);
  EXPECT_EQ((*spans)[3].number, 5u);
  EXPECT_TRUE((*spans)[3].has_endobj);
}

// The scan walks a long stream's data once, and hands it back to the holder of the bytes as
// it goes: only the stream's data, and nearly all of it.
TEST(PdfObjectScan, ALongStreamIsHandedBackAsTheScanGoes) {
  std::string text = "%PDF-1.7\n1 0 obj\n<< /Length 31457280 >>\nstream\n";
  const size_t data_start = text.size();
  text.append(31'457'280, 'd');
  const size_t data_end = text.size();
  text += "\nendstream\nendobj\n2 0 obj null endobj\n";
  struct Range {
    uint64_t offset, length;
  };
  std::vector<Range> given;
  // The callback receives the ranges given back for these bytes while the scope is alive, so the
  // scope must be declared before the scan. The vector it fills is declared earlier still, and so
  // outlives it.
  const WalkedScope scope(view(text), [&](uint64_t offset, uint64_t length) { given.push_back({offset, length}); });
  const auto spans = scan_pdf_objects(view(text), CancelFlag());
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 2u);
  EXPECT_TRUE((*spans)[0].has_endobj);
  // The 17 is the length of "\nendstream\nendobj": 1 + 9 + 1 + 6 bytes after the data.
  EXPECT_EQ((*spans)[0].endobj_end, data_end + 17);
  uint64_t total = 0;
  for (const Range& r : given) {
    EXPECT_GE(r.offset + r.length, data_start) << "nothing before the stream's data";
    // The 11 is the length of "\nendstream\n", so a range may run over the closing keyword but not
    // into "endobj" or the second object.
    EXPECT_LE(r.offset + r.length, data_end + 11) << "nor after its end";
    total += r.length;
  }
  // The scan may keep up to one step of the data without handing it back, so the total may fall
  // short of the 30 MiB by WalkWindow::kStep and no more.
  EXPECT_GE(total, data_end - data_start - WalkWindow::kStep);
}

// Where a stream object ends does not depend on how long its data is: each layout is scanned
// with a few bytes of data and with more than a page of it, and the objects found must agree.
TEST(PdfObjectScan, LongStreamsEndAsShortOnesDo) {
  const CancelFlag cancel;
  // "@" stands for the stream's data.
  const std::vector<std::string> layouts = {
      "1 0 obj\n<< /Length 9 >>\nstream\n@\nendstream\nendobj\n2 0 obj null endobj\n",
      // Words that only begin like the keywords, and an "endstream" inside the data.
      "1 0 obj\n<< >>\nstream\nend endob endstrea @ endstream x\n3 0 obj\n@\nendstream\nendobj\n",
      // The object lost its "endobj": it ends at the next header after its "endstream".
      "1 0 obj\n<< /Type /Catalog >>\nstream\n@\nendstream\n2 0 obj\n<< >>\nendobj\n",
      // Lost both: a header inside the data ends nothing, the next "endobj" is taken.
      "1 0 obj\n<< >>\nstream\n@\n2 0 obj\n<< >>\nendobj\n",
      // A header that starts a line before the keyword.
      "1 0 obj\n<< /A 1\n2 0 obj\n<< >>\nstream\n@\nendstream\nendobj\n",
      // "endobj" inside the data ends the object there.
      "1 0 obj\n<< >>\nstream\n@ endobj @\nendstream\nendobj\n",
      // No "endobj" anywhere after the header.
      "1 0 obj\n<< >>\nstream\n@\nendstream\n",
      "1 0 obj\n<< >>\nstream\n@",
      // No keyword: a long dictionary or array.
      "1 0 obj\n[ @ ]\nendobj\n2 0 obj null endobj\n",
  };
  constexpr size_t kShort = 3;
  constexpr size_t kLong = 20'000;
  // Each "@" in a layout is replaced by the same run of bytes, so a layout with two of them grows
  // twice. The 9-byte header line goes in front of every text, which keeps offsets comparable
  // between the short and the long form.
  const auto fill = [](const std::string& layout, size_t size) {
    std::string out = "%PDF-1.7\n";
    for (const char c : layout) out += c == '@' ? std::string(size, 'd') : std::string(1, c);
    return out;
  };
  // Writes the spans as one line of text so that a mismatch can be read in the failure message:
  // object 1, ended by its "endobj" and no catalog, becomes "1:E--", and a catalog cut off by the
  // next header "1:-NC".
  const auto shape = [](const std::vector<PdfObjectSpan>& spans) {
    std::string out;
    for (const PdfObjectSpan& s : spans) {
      out += std::to_string(s.number) + ":" + (s.has_endobj ? "E" : "-") + (s.ends_at_next_header ? "N" : "-") +
             (s.is_catalog ? "C" : "-") + " ";
    }
    return out;
  };
  // No expected result is written down for a layout: the scan of the short text is the reference,
  // and the scan of the long one has to agree with it. A change that breaks both in the same way
  // is not noticed here, but by the tests above with fixed expectations.
  for (const std::string& layout : layouts) {
    const std::string short_text = fill(layout, kShort);
    const std::string long_text = fill(layout, kLong);
    const auto short_spans = scan_pdf_objects(view(short_text), cancel);
    const auto long_spans = scan_pdf_objects(view(long_text), cancel);
    ASSERT_TRUE(short_spans && long_spans);
    EXPECT_EQ(shape(*long_spans), shape(*short_spans)) << layout;
    // The loop below indexes both vectors by the size of the short one, so a difference in count
    // has to end the test here.
    ASSERT_EQ(long_spans->size(), short_spans->size()) << layout;
    // Each end moves with the data before it.
    for (size_t i = 0; i < short_spans->size(); ++i) {
      const PdfObjectSpan& a = (*short_spans)[i];
      const PdfObjectSpan& b = (*long_spans)[i];
      // The two lengths differ by 19,997 bytes, so an end with no data before it stays put, one
      // after a single "@" moves by 19,997 and one after two of them by 39,994. Any other shift
      // means the end was placed at a different point of the layout. The comparison comes first
      // because the subtraction is unsigned and would wrap if the long end came earlier.
      const auto moved = [](uint64_t at_short, uint64_t at_long) {
        return at_long >= at_short && (at_long - at_short) % (kLong - kShort) == 0;
      };
      EXPECT_TRUE(moved(a.endobj_end, b.endobj_end)) << layout << " object " << i;
      EXPECT_TRUE(moved(a.body_end, b.body_end)) << layout << " object " << i;
    }
  }
}

// A cancelled scan is an error with its own kind and not an empty list, so a caller can tell it
// from a file without objects. The flag is raised before the call, so the result does not depend
// on timing.
TEST(PdfObjectScan, StopsWhenCancelled) {
  CancelFlag cancel;
  cancel.cancel();
  const auto spans = scan_pdf_objects(view("%PDF-1.7\n1 0 obj null endobj"), cancel);
  ASSERT_FALSE(spans.has_value());
  EXPECT_EQ(spans.error().kind, ErrorKind::CancelledByUser);
}

TEST(PdfDictionary, ReadsKeysTextually) {
  // The keys are laid out to mislead a plain text search: "/LengthX 5" comes before "/Length", so
  // matching only the beginning of a name would read 5 and not 42, and "/Filter" follows the 42
  // with no blank between them.
  const std::string dict = "<< /LengthX 5 /Length 42/Filter [ /FlateDecode ] /Type/Catalog /Ref 12 0 R /Neg -7 >>";
  const Bytes d = view(dict);
  EXPECT_EQ(find_key_value(d, "/Length"), dict.find("42"));
  EXPECT_EQ(read_int_value(d, "/Length"), 42);
  EXPECT_EQ(read_int_value(d, "/Neg"), -7);
  // The value begins with the integer 12, but "12 0 R" is a reference to another object. Reading
  // it as 12 would turn an object number into a length, so the answer is no value.
  EXPECT_EQ(read_int_value(d, "/Ref"), std::nullopt);
  EXPECT_EQ(read_int_value(d, "/Missing"), std::nullopt);
  // Integers are taken up to 18 digits. This one has 19 and is refused although it would still fit
  // in a signed 64-bit integer; the next line shows that 18 digits pass.
  EXPECT_EQ(read_int_value(view("/Length 1234567890123456789"), "/Length"), std::nullopt);
  EXPECT_EQ(read_int_value(view("/Length 123456789012345678"), "/Length"), 123456789012345678);
  EXPECT_TRUE(name_value_is(d, "/Type", "/Catalog"));
  // A name is also matched when it is the single element of an array, so "[ /FlateDecode ]" counts
  // like a bare "/FlateDecode".
  EXPECT_TRUE(name_value_is(d, "/Filter", "/FlateDecode"));
  EXPECT_FALSE(name_value_is(view("/Type /CatalogX"), "/Type", "/Catalog"));

  struct Case {
    std::string text;
    uint64_t max;
    std::optional<std::vector<int64_t>> want;
  };
  // An array is read whole or not at all: one element above the maximum, a missing "]" or an
  // element that is no integer each give no value, never a shortened list. An empty array is a
  // value too, a list with nothing in it, and is told apart from a missing one.
  const std::vector<Case> arrays = {
      {"/W [1 2 1]", 3, std::vector<int64_t>{1, 2, 1}},
      {"/W[ -1 +2 ]", 3, std::vector<int64_t>{-1, 2}},
      {"/W []", 3, std::vector<int64_t>{}},
      {"/W [1 2 1 4]", 3, std::nullopt},
      {"/W [1 2", 3, std::nullopt},
      {"/W [1 x]", 3, std::nullopt},
      {"/W 3", 3, std::nullopt},
  };
  for (const auto& c : arrays) EXPECT_EQ(read_int_array(view(c.text), "/W", c.max), c.want) << c.text;
}

// The backward search agrees with std::string_view::rfind wherever it may stop.
TEST(PdfDictionary, BackwardSearchFindsWhatRfindFinds) {
  const std::string text = "/Encrypt 5 0 R /Encrypt/EncryptX %%EOF\n%%EO %%EOF";
  for (const std::string_view needle : {"/Encrypt", "%%EOF", "t", "%%EOF\n%%EO %%EOF", "absent"}) {
    // The last argument is the highest offset at which a match may begin, not the end of the
    // searched range. For "/Encrypt" a limit of 9 gives 0, 15 gives 15 and 23 gives 23, where the
    // match is the front of "/EncryptX". text.size() - 5 is 44, exactly where the last "%%EOF"
    // begins, and SIZE_MAX catches a sum of limit and needle length that wraps.
    for (size_t before : {size_t{0}, size_t{1}, size_t{8}, size_t{9}, size_t{15}, size_t{23}, text.size() - 5,
                          text.size(), SIZE_MAX}) {
      const size_t want = std::string_view(text).rfind(needle, before);
      const auto got = rfind_bytes(view(text), needle, before);
      EXPECT_EQ(got, want == std::string_view::npos ? std::nullopt : std::optional<size_t>(want))
          << needle << " before " << before;
    }
  }
  EXPECT_EQ(rfind_bytes(view(""), "x"), std::nullopt);
  EXPECT_EQ(rfind_bytes(view("ab"), "abc"), std::nullopt);
}

TEST(PdfStreamData, UsesADirectLengthOrTheNextEndstream) {
  struct Case {
    std::string object;
    std::string data;
  };
  // A direct length is used only if "endstream" follows where it says the data ends. With /Length
  // 2 the bytes after "ab" are "cd", so the search decides and gives "abcd"; it also drops the one
  // line end before the keyword, whether "\n" or "\r\n". The last row has no "endstream" to stop
  // at, and its data keeps the word "endobj" and the line end before it.
  const std::vector<Case> cases = {
      {"1 0 obj\n<< /Length 5 >>\nstream\r\nab\ncd\nendstream\nendobj\n", "ab\ncd"},
      // An indirect length is not a length: the data runs to "endstream" without its end of line.
      {"1 0 obj\n<< /Length 9 0 R >>\nstream\nabcd\r\nendstream\nendobj\n", "abcd"},
      // A wrong length falls back to the search as well.
      {"1 0 obj\n<< /Length 2 >>\nstream\nabcd\nendstream\nendobj\n", "abcd"},
      // Without "endstream" the data ends at "endobj".
      {"1 0 obj\n<< /Length 900 >>\nstream\nabcd\nendobj\n", "abcd\nendobj"},
  };
  const CancelFlag cancel;
  for (const auto& c : cases) {
    const std::string text = "%PDF-1.7\n" + c.object;
    auto spans = scan_pdf_objects(view(text), cancel);
    ASSERT_TRUE(spans.has_value());
    ASSERT_EQ(spans->size(), 1u);
    // Each text gets its own variable, set to kNoEndstreamUnknown, so nothing noted while
    // searching one text can influence the search in another.
    uint64_t no_endstream_from = kNoEndstreamUnknown;
    const auto location = find_stream_data(view(text), (*spans)[0], no_endstream_from);
    ASSERT_TRUE(location.has_value()) << c.object;
    EXPECT_EQ(text.substr(location->data.begin, location->data.end - location->data.begin), c.data) << c.object;
  }
  // No dictionary, no stream.
  const std::string bare = "%PDF-1.7\n1 0 obj\n(stream)\nendobj\n";
  auto spans = scan_pdf_objects(view(bare), cancel);
  uint64_t no_endstream_from = kNoEndstreamUnknown;
  EXPECT_FALSE(find_stream_data(view(bare), (*spans)[0], no_endstream_from).has_value());
}

// One damaged or sound table. The text is made by a function so that each row can edit its own
// copy of the shared document. The entry counts are compared only in rows without an expected
// error, and such a row must also have found a root.
struct XrefCase {
  std::string name;
  std::function<std::string()> make;
  std::optional<std::string> error;
  std::string kind;
  uint64_t entries;
  uint64_t wrong;
};

// Skips 10 bytes, the 9 of the last "startxref" and its line end, and reads the digits there;
// std::stoull stops at the first byte that is no digit. The text must contain the word, as every
// text from with_xref_stream does.
uint64_t startxref_of(const std::string& text) {
  const size_t at = text.rfind("startxref");
  return std::stoull(text.substr(at + 10));
}

TEST(PdfXref, ReadsTheClassicTable) {
  const auto doc = build_pdf(test::minimal_document());
  const std::vector<XrefCase> cases = {
      {"sound", [&] { return doc.text; }, std::nullopt, "table", 4, 0},
      {"entry one byte early",
       [&] {
         std::string t = doc.text;
         char fixed[11];
         std::snprintf(fixed, sizeof fixed, "%010zu", doc.offsets[1] - 1);
         t.replace(doc.xref_offset + 5 + 3 + 20 + 20, 10, fixed);
         return t;
       },
       std::nullopt, "table", 4, 1},
      {"entry type x",
       [&] {
         std::string t = doc.text;
         t[doc.xref_offset + 5 + 3 + 20 + 17] = 'x';
         return t;
       },
       "bad entry type", "table", 2, 0},
      {"count too large",
       [&] {
         std::string t = doc.text;
         // The longer count moves only what stands after it, so doc.xref_offset still points at
         // "xref" and the refusal comes from the count itself.
         t.replace(doc.xref_offset + 5, 3, "0 10000001");
         return t.substr(0, t.rfind("startxref")) + "startxref\n" + std::to_string(doc.xref_offset) + "\n%%EOF\n";
       },
       "subsection too large", "table", 0, 0},
      {"no trailer", [&] { return doc.text.substr(0, doc.text.find("trailer")); }, "bad subsection header", "table",
       4, 0},
      {"missing count",
       [&] {
         std::string t = doc.text;
         t.replace(doc.xref_offset + 5, 3, "0 x");
         return t;
       },
       "bad subsection count", "table", 0, 0},
  };
  const CancelFlag cancel;
  for (const auto& c : cases) {
    const std::string text = c.make();
    // The table's offset is passed in directly and not read from the text, so rows that cut off
    // the tail still reach the table. The empty list is the known object streams, which a classic
    // table has no use for.
    const XrefInfo info = read_pdf_xref(view(text), doc.xref_offset, {}, cancel);
    EXPECT_EQ(info.error, c.error) << c.name;
    EXPECT_EQ(info.kind, c.kind) << c.name;
    if (!c.error) {
      EXPECT_EQ(info.entries, c.entries) << c.name;
      EXPECT_EQ(info.wrong_offsets, c.wrong) << c.name;
      EXPECT_TRUE(info.has_root) << c.name;
    }
  }
  // "xref" must stand at the offset itself: a blank line before it makes a stream read.
  std::string shifted = doc.text;
  shifted.insert(doc.xref_offset, "\n");
  EXPECT_EQ(read_pdf_xref(view(shifted), doc.xref_offset, {}, cancel).error, "startxref does not point to xref");
  // This offset holds a well-formed object that is no cross-reference stream, and is reported in
  // other words than an offset with no object at it.
  EXPECT_EQ(read_pdf_xref(view(doc.text), doc.offsets[0], {}, cancel).error, "startxref points to a non-xref object");
  CancelFlag stop;
  stop.cancel();
  EXPECT_EQ(read_pdf_xref(view(doc.text), doc.xref_offset, {}, stop).error, "cancelled");
}

// A document whose cross-references are a stream object appended after the objects.
std::string with_xref_stream(const std::string& dict, const ByteVec& records, std::vector<std::string> bodies = {}) {
  if (bodies.empty()) bodies = test::minimal_document();
  auto doc = build_pdf(bodies);
  std::string text = doc.text.substr(0, doc.xref_offset);
  const size_t at = text.size();
  text += std::to_string(bodies.size() + 1) + " 0 obj\n" + stream_object("/Type /XRef /Root 1 0 R " + dict, records) +
          "\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
  return text;
}

// Packs each row into 4 bytes, as /W [1 2 1] describes: the type, a two-byte field with the high
// byte first, and one last byte. An offset of 300 becomes 1, 44. Only the low 16 bits of the
// middle field are kept, so the documents used here have to stay under 64 KiB.
ByteVec xref_records(const std::vector<std::array<uint32_t, 3>>& rows) {
  ByteVec out;
  for (const auto& r : rows) {
    out.push_back(static_cast<uint8_t>(r[0]));
    out.push_back(static_cast<uint8_t>(r[1] >> 8));
    out.push_back(static_cast<uint8_t>(r[1]));
    out.push_back(static_cast<uint8_t>(r[2]));
  }
  return out;
}

TEST(PdfXref, ReadsCrossReferenceStreams) {
  const auto doc = build_pdf(test::minimal_document());
  // Five records for objects 0 to 4. Two of them are meant to be wrong: object 3 is listed one
  // byte too far, and object 4 is said to lie in object stream 9, which is not among the known
  // streams as long as that list is empty. This is where the 2 wrong offsets and the "1 bad" come
  // from.
  const std::vector<std::array<uint32_t, 3>> rows = {{0, 0, 255},
                                                     {1, static_cast<uint32_t>(doc.offsets[0]), 0},
                                                     {1, static_cast<uint32_t>(doc.offsets[1]), 0},
                                                     {1, static_cast<uint32_t>(doc.offsets[2] + 1), 0},
                                                     {2, 9, 0}};
  const ByteVec records = xref_records(rows);
  const CancelFlag cancel;
  struct Case {
    std::string name;
    std::string text;
    std::string kind;
    uint64_t entries;
    uint64_t wrong;
    std::optional<std::string> note;
  };
  // A stream that cannot be checked is not an error: the error stays empty, the root is still
  // found, and the kind and the note say that the entries were not verified. /Index [1 2] means
  // two records beginning with object 1, so that row passes bytes 4 to 12, the two correct ones.
  // Without /Index and /Size there is nothing to count, hence 0 entries.
  const std::vector<Case> cases = {
      {"plain", with_xref_stream("/W [1 2 1] /Size 5", records), "stream", 5, 2,
       "xref_stream_compressed_entries:1 (1 bad)"},
      {"flate with predictor",
       with_xref_stream("/W [1 2 1] /Size 5 /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 4 >>", [&] {
         // /Columns 4 equals the size of a record, so each record becomes one row behind a type
         // byte 2. The differences wrap at 256: the last byte goes from 255 in the first record to
         // 0 in the second, stored as 1, and 255 + 1 gives 0 again when decoded.
         ByteVec rows_up;  // PNG "up" rows: each byte minus the one above it
         ByteVec previous(4, 0);
         for (size_t i = 0; i < records.size(); i += 4) {
           rows_up.push_back(2);
           for (size_t k = 0; k < 4; ++k) rows_up.push_back(static_cast<uint8_t>(records[i + k] - previous[k]));
           // The next row is taken against the original record and not against the differences
           // just written, because the decoder adds to the row it has already restored.
           previous.assign(records.begin() + static_cast<long>(i), records.begin() + static_cast<long>(i) + 4);
         }
         return compress(rows_up, true);
       }()),
       "stream", 5, 2, "xref_stream_compressed_entries:1 (1 bad)"},
      {"index subsets", with_xref_stream("/W [1 2 1] /Index [1 2]", ByteVec(records.begin() + 4, records.begin() + 12)),
       "stream", 2, 0, std::nullopt},
      {"no index no size", with_xref_stream("/W [1 2 1]", records), "stream", 0, 0, std::nullopt},
      {"two widths", with_xref_stream("/W [1 2] /Size 5", records), "stream(entries_not_verified)", 0, 0,
       "pdf.xref_stream_not_verified: bad /W"},
      {"width above 8", with_xref_stream("/W [1 9 1] /Size 5", records), "stream(entries_not_verified)", 0, 0,
       "pdf.xref_stream_not_verified: bad /W"},
      {"no widths", with_xref_stream("/Size 5", records), "stream(entries_not_verified)", 0, 0,
       "pdf.xref_stream_not_verified: missing /W"},
      {"zero widths", with_xref_stream("/W [0 0 0] /Size 5", records), "stream(entries_not_verified)", 0, 0,
       "pdf.xref_stream_not_verified: zero-width records"},
      {"odd index", with_xref_stream("/W [1 2 1] /Index [0 5 7]", records), "stream(entries_not_verified)", 0, 0,
       "pdf.xref_stream_not_verified: bad /Index"},
      {"huge size", with_xref_stream("/W [1 2 1] /Size 999999999999", records), "stream(entries_not_verified)", 0, 0,
       "pdf.xref_stream_not_verified: xref stream data shorter than /Index"},
      {"other filter", with_xref_stream("/W [1 2 1] /Size 5 /Filter /LZWDecode", records),
       "stream(entries_not_verified)", 0, 0, "pdf.xref_stream_not_verified: undecodable: unsupported_filter"},
  };
  for (const auto& c : cases) {
    const XrefInfo info = read_pdf_xref(view(c.text), startxref_of(c.text), {}, cancel);
    EXPECT_EQ(info.error, std::nullopt) << c.name;
    EXPECT_EQ(info.kind, c.kind) << c.name;
    EXPECT_EQ(info.entries, c.entries) << c.name;
    EXPECT_EQ(info.wrong_offsets, c.wrong) << c.name;
    EXPECT_EQ(info.note, c.note) << c.name;
    EXPECT_TRUE(info.has_root) << c.name;
  }
  // A compressed entry is good when its object stream is known and holds that index; when a
  // number is listed twice the later count holds.
  const std::string text = with_xref_stream("/W [1 2 1] /Size 5", records);
  // Both entries name stream 9, first with 0 objects and then with 1. The record asks for index 0,
  // which exists only under the second count, so "0 bad" shows that the later one was used.
  const std::vector<ObjectStreamInfo> streams = {{9, 0, 0}, {9, 0, 1}};
  EXPECT_EQ(read_pdf_xref(view(text), startxref_of(text), streams, cancel).note,
            "xref_stream_compressed_entries:1 (0 bad)");
}

TEST(PdfStreamDecode, FiltersAndPredictors) {
  const CancelFlag cancel;
  const ByteVec plain = bytes_of("hello, stream");
  struct Case {
    std::string dict;
    ByteVec raw;
    std::variant<ByteVec, std::string> want;  // decoded bytes, or the failure text
  };
  // Three full rows of 6 bytes and a single byte left over. Over 1 2 3 4 5 the second row, type 2,
  // adds 1 to each byte above it and gives 2 3 4 5 6; the third, type 1, adds 1 to the byte on its
  // left and gives 1 2 3 4 5.
  const ByteVec rows = {0, 1, 2, 3, 4, 5, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9};
  // Only no filter or a single FlateDecode is decoded; a chain of two filters or an unclosed array
  // is refused as unsupported. A predictor also works on unfiltered data, as the type 4 row shows:
  // with 2 columns of 2 colours the left neighbour is 2 bytes back, so 1 2 3 4 decodes to 1 2 4 6.
  // In the second row the third byte has 2 on its left, 4 above and 1 above left; 4 is nearest to
  // 2 + 4 - 1, so 1 becomes 5.
  const std::vector<Case> cases = {
      {"<< >>", plain, plain},
      {"<< /Filter /FlateDecode >>", compress(plain, true), plain},
      {"<< /Filter [/FlateDecode] >>", compress(plain, true), plain},
      {"<< /Filter /ASCIIHexDecode >>", plain, std::string("unsupported_filter")},
      {"<< /Filter [/FlateDecode /ASCII85Decode] >>", compress(plain, true), std::string("unsupported_filter")},
      {"<< /Filter [/FlateDecode >>", compress(plain, true), std::string("unsupported_filter")},
      {"<< /Filter /FlateDecode >>", bytes_of("not zlib at all"),
       std::string("deflate decompression error")},  // the inflater's own words
      {"<< /Filter /FlateDecode /DecodeParms << /Predictor 2 >> >>", compress(plain, true),
       std::string("unsupported_predictor")},
      {"<< /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 5 /BitsPerComponent 16 >> >>",
       compress(rows, true), std::string("unsupported_predictor_bpc")},
      // Rows of 5 bytes after a type byte: none, then up, then left; the short tail is dropped.
      {"<< /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 5 >> >>", compress(rows, true),
       ByteVec{1, 2, 3, 4, 5, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5}},
      {"<< /DecodeParms << /Predictor 15 /Columns 2 /Colors 2 >> >>", ByteVec{4, 1, 2, 3, 4, 4, 1, 1, 1, 1},
       ByteVec{1, 2, 4, 6, 2, 3, 5, 7}},
      {"<< /DecodeParms << /Predictor 12 /Columns 2 >> >>", ByteVec{5, 1, 2}, std::string("bad_predictor_data")},
      {"<< /DecodeParms << /Predictor 12 /Columns 2000000 >> >>", ByteVec{0, 1, 2},
       std::string("bad_predictor_data")},
  };
  for (const auto& c : cases) {
    const DecodedStream got = decode_stream_filters(view(c.dict), c.raw, cancel);
    if (const auto* bytes = std::get_if<ByteVec>(&c.want)) {
      const auto* decoded = std::get_if<DecodedBytes>(&got);
      ASSERT_NE(decoded, nullptr) << c.dict;
      EXPECT_EQ(decoded->bytes, *bytes) << c.dict;
      EXPECT_TRUE(decoded->complete) << c.dict;
    } else {
      const auto* failed = std::get_if<DecodeFailed>(&got);
      ASSERT_NE(failed, nullptr) << c.dict;
      EXPECT_EQ(failed->text, std::get<std::string>(c.want)) << c.dict;
    }
  }
  // A stream cut in the middle keeps what it decoded.
  const ByteVec long_text = test::text_bytes(20'000);
  ByteVec cut = compress(long_text, true);
  // Half of the compressed bytes lose the end of the stream, yet this is a partial success and not
  // a failure: complete is false, and what was decoded has to be an exact prefix of the original.
  cut.resize(cut.size() / 2);
  const auto partial = std::get<DecodedBytes>(decode_stream_filters(view("/Filter /FlateDecode"), cut, cancel));
  EXPECT_FALSE(partial.complete);
  EXPECT_FALSE(partial.bytes.empty());
  EXPECT_TRUE(std::equal(partial.bytes.begin(), partial.bytes.end(), long_text.begin()));
  // The inflater polls the flag between its calls: a stream long enough to need many.
  CancelFlag stop;
  stop.cancel();
  EXPECT_TRUE(std::holds_alternative<DecodeCancelled>(
      decode_stream_filters(view("/Filter /FlateDecode"), compress(test::text_bytes(4'000'000), true), stop)));
}

// The cap is 200 times the compressed length, held between 1 MiB and 64 MiB. 1,000 bytes would
// give 200,000 and are raised to the lower bound, 10,000 give 2,000,000 as computed, and 1 MiB
// would give about 200 MiB and is lowered to the upper bound.
TEST(PdfStreamDecode, OutputIsCappedByTheCompressedLength) {
  EXPECT_EQ(stream_output_cap(0), 1'048'576u);
  EXPECT_EQ(stream_output_cap(1'000), 1'048'576u);
  EXPECT_EQ(stream_output_cap(10'000), 2'000'000u);
  EXPECT_EQ(stream_output_cap(1'048'576), 67'108'864u);
  EXPECT_EQ(stream_output_cap(UINT64_MAX), 67'108'864u);
  // A bomb: a few kilobytes of zeros' compressed form that would inflate past its cap.
  const ByteVec bomb = compress(ByteVec(8'000'000, 0), true, 9);
  // Makes sure the test data does what it is for: the output must be larger than 200 times the
  // compressed size, and at 8,000,000 bytes it is above the 1 MiB floor as well. Passing the cap
  // is a failure, unlike a cut stream, whose decoded part is kept.
  ASSERT_LT(bomb.size() * 200, 8'000'000u);
  const CancelFlag cancel;
  const auto got = decode_stream_filters(view("/Filter /FlateDecode"), bomb, cancel);
  ASSERT_TRUE(std::holds_alternative<DecodeFailed>(got));
  EXPECT_EQ(std::get<DecodeFailed>(got).text, "inflate_limit");
}

// An object stream holding the given objects, the header written from their offsets.
std::string object_stream(const std::string& dict_extra, const std::vector<std::pair<int, std::string>>& objects,
                          std::optional<int> n = std::nullopt, bool cut = false, bool compressed = true) {
  std::string header;
  std::string body;
  for (const auto& [number, text] : objects) {
    header += std::to_string(number) + " " + std::to_string(body.size()) + " ";
    body += text + "\n";
  }
  ByteVec content = bytes_of(header + body);
  if (compressed) content = compress(content, true);
  if (cut) content.resize(content.size() * 3 / 4);
  return stream_object("/Type /ObjStm /N " + std::to_string(n.value_or(static_cast<int>(objects.size()))) +
                           " /First " + std::to_string(header.size()) + (compressed ? " /Filter /FlateDecode " : " ") +
                           dict_extra,
                       content);
}

TEST(PdfObjectStreams, ListsObjectsAndReportsEachStream) {
  const CancelFlag cancel;
  std::vector<std::pair<int, std::string>> filler;
  // Enough objects that the part of the stream left after the cut still decodes to a number of
  // them, so that the cut stream yields some objects and not all.
  for (int i = 0; i < 400; ++i) filler.emplace_back(100 + i, "<< /Filler " + std::to_string(i) + " >>");
  std::vector<std::pair<int, std::string>> with_catalog = {{10, "<< /Type /Catalog /Pages 11 0 R >>"},
                                                           {11, "<< /Type /Pages /Kids [] /Count 0 >>"}};
  // A body's object number is its position plus one, which is how the issues name it. Streams 3
  // and 4 give an /N of 0 and one above a million, stream 5 has no /First, stream 6 claims 5
  // objects but lists 3, stream 7 is cut, and stream 8 is whole but not compressed.
  std::vector<std::string> bodies = {
      object_stream("", with_catalog),
      object_stream("", {{20, "<< /Type /CatalogX >>"}}),
      object_stream("", {{30, "1"}}, 0),
      object_stream("", {{31, "1"}}, 1'000'001),
      "<< /Type /ObjStm /N 1 /Length 3 >>\nstream\n1 0\nendstream",
      object_stream("", {{40, "1"}, {41, "2"}, {42, "3"}}, 5),
      object_stream("", filler, std::nullopt, true),
      object_stream("", {{50, "null"}}, std::nullopt, false, false),
  };
  const auto doc = build_pdf(bodies);
  const auto spans = scan_pdf_objects(view(doc.text), cancel);
  ASSERT_TRUE(spans.has_value());
  const auto scan = read_object_stream(view(doc.text), *spans, cancel);
  ASSERT_TRUE(scan.has_value());
  const std::vector<std::string> want_issues = {"pdf.objstm_bad_dict:3", "pdf.objstm_bad_dict:4",
                                                "pdf.objstm_bad_dict:5", "pdf.objstm_header_short:6:3/5",
                                                "pdf.objstm_truncated:7"};
  EXPECT_EQ(scan->issues, want_issues);
  // Streams 1, 2 and 6 alone give 2 + 1 + 3 objects; how many the cut stream adds depends on the
  // compressor, so only a lower bound is asked for.
  ASSERT_GE(scan->objects.size(), 6u);
  EXPECT_EQ(scan->objects[0], (CompressedObject{10, 1, doc.offsets[0], 0, true, {TreeRole::Catalog, 11, 0}}));
  EXPECT_EQ(scan->objects[1], (CompressedObject{11, 1, doc.offsets[0], 1, false, {TreeRole::Pages, std::nullopt, 0}}));
  EXPECT_EQ(scan->objects[2], (CompressedObject{20, 2, doc.offsets[1], 0, false, {}}));
  // The three streams with a bad dictionary are left out of this list, leaving 1, 2, 6, 7 and 8.
  // That puts stream 6 at position 2, with the 3 objects it really lists and not the 5 it claims.
  ASSERT_EQ(scan->streams.size(), 5u);
  EXPECT_EQ(scan->streams[2], (ObjectStreamInfo{6, doc.offsets[5], 3}));
  // The cut stream lists the objects its decoded part reaches, and no more.
  const size_t from_cut = static_cast<size_t>(
      std::count_if(scan->objects.begin(), scan->objects.end(), [](const CompressedObject& o) { return o.stream_number == 7; }));
  EXPECT_GT(from_cut, 0u);
  EXPECT_LT(from_cut, filler.size());
  EXPECT_EQ(scan->streams.back(), (ObjectStreamInfo{8, doc.offsets[7], 1}));

  CancelFlag stop;
  stop.cancel();
  EXPECT_FALSE(read_object_stream(view(doc.text), *spans, stop).has_value());
}

// An index whose offsets stop rising, or that names object 0, was damaged there (a digit
// changed, the pairs thrown out of step): the objects listed before it stand, none after it.
TEST(PdfObjectStreams, AnIndexEndsWhereItBreaksOrder) {
  const CancelFlag cancel;
  // In the first index the offsets are 0, 4 and 2; the step back from 4 to 2 ends it, so 2 of 3
  // objects stand. In the second the pair "0 4" names object 0, so 1 of 2 stands. /First matches
  // the length of each index, 15 and 9 bytes, so nothing but the order or the number is at fault.
  const std::vector<std::string> bodies = {
      stream_object("/Type /ObjStm /N 3 /First 15", bytes_of("60 0 61 4 62 2 (a) (b) (c)")),
      stream_object("/Type /ObjStm /N 2 /First 9", bytes_of("70 0 0 4 (a) (b)")),
  };
  const auto doc = build_pdf(bodies);
  const auto spans = scan_pdf_objects(view(doc.text), cancel);
  ASSERT_TRUE(spans.has_value());
  const auto scan = read_object_stream(view(doc.text), *spans, cancel);
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->issues, (std::vector<std::string>{"pdf.objstm_header_short:1:2/3", "pdf.objstm_header_short:2:1/2"}));
  std::vector<uint64_t> numbers;
  for (const auto& o : scan->objects) numbers.push_back(o.number);
  EXPECT_EQ(numbers, (std::vector<uint64_t>{60, 61, 70}));
}

TEST(PdfObjectStreams, AnUndecodableStreamDoesNotStopTheOthers) {
  const CancelFlag cancel;
  const ByteVec bomb = compress(ByteVec(8'000'000, ' '), true, 9);
  // Two streams fail for different reasons, one by passing the output cap and one by its filter,
  // and the sound one comes last on purpose: its catalog is found only if the reader goes on after
  // both failures.
  const std::vector<std::string> bodies = {
      stream_object("/Type /ObjStm /N 1 /First 4 /Filter /FlateDecode", bomb),
      stream_object("/Type /ObjStm /N 1 /First 4 /Filter /RunLengthDecode", bytes_of("5 0 null")),
      object_stream("", {{6, "<< /Type /Catalog >>"}}),
  };
  const auto doc = build_pdf(bodies);
  const auto spans = scan_pdf_objects(view(doc.text), cancel);
  const auto scan = read_object_stream(view(doc.text), *spans, cancel);
  ASSERT_TRUE(scan.has_value());
  // The end of each issue is the failure text of the stream decoder, so a change to those words
  // changes what is reported here too.
  EXPECT_EQ(scan->issues,
            (std::vector<std::string>{"pdf.objstm_undecodable:1:inflate_limit", "pdf.objstm_undecodable:2:unsupported_filter"}));
  ASSERT_EQ(scan->objects.size(), 1u);
  EXPECT_TRUE(scan->objects[0].is_catalog);
}

}  // namespace
}  // namespace vl::formats::pdf
