/*
 * Finds the objects of a PDF by searching its bytes, and checks its cross-reference data against
 * them, so that damaged files can still be read. The scan turns the object headers it meets into
 * spans; stream location and the cross-reference check then work from a header offset and parse
 * the header again. Dictionaries are not parsed into a tree: the key readers search a byte range
 * for a key's text and read what follows. Readers report absent or malformed input as an empty
 * optional. Long loops poll the cancel flag.
 */
#include "formats/pdf/objects.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "domain/bytes.h"
#include "formats/pdf/objstm.h"
#include "formats/walk_window.h"
#include "storage/inflate.h"

namespace vl::formats::pdf {

namespace {

// Loops test the cancel flag on step 0 and then once in 256 steps, which keeps the cost of polling
// low.
constexpr uint64_t kPollPeriod = 256;
constexpr uint64_t kMaxGeneration = 65'535;

bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }

// Testing p against the size first keeps the subtraction from wrapping, so callers may pass a
// position past the end and simply get false.
bool text_at(Bytes data, uint64_t p, std::string_view text) {
  if (p > data.size() || data.size() - p < text.size()) return false;
  return as_text(data.subspan(static_cast<size_t>(p), text.size())) == text;
}

Bytes slice(Bytes data, uint64_t begin, uint64_t end) { return byte_range(data, begin, end); }
uint64_t skip_ws(Bytes data, uint64_t p) { return skip_pdf_whitespace(data, p); }

// A number read at a position, and the position after it.
template <class T>
struct NumberAt {
  T value = 0;
  uint64_t end = 0;
};

// The reader moves its position only on success. Here that position is a by-value copy, so the
// caller's own p stays put and the new one comes back as `end`.
template <class T>
std::optional<NumberAt<T>> number_at(Bytes data, uint64_t p, std::optional<T> (*read)(Bytes, uint64_t&)) {
  const auto value = read(data, p);
  if (!value) return std::nullopt;
  return NumberAt<T>{*value, p};
}

std::optional<NumberAt<uint64_t>> read_digits(Bytes data, uint64_t p) {
  return number_at<uint64_t>(data, p, read_unsigned_integer);
}
std::optional<NumberAt<int64_t>> read_signed(Bytes data, uint64_t p) {
  return number_at<int64_t>(data, p, read_signed_integer);
}

// What may follow the keyword "obj" of a header.
bool header_follower_ok(uint8_t b) {
  // "12 0 obj<<" is a header, while "12 0 object" is not. A header at the very end of the data is
  // accepted by the caller without this test.
  return is_pdf_whitespace(b) || b == '%' || b == '(' || b == '/' || b == '<' || b == '[' || b == '{';
}

// Big-endian: the bytes 01 2C give 300, and a width of 0 gives 0. The caller must make sure that
// the field lies inside the record and is at most 8 bytes wide, or high bits are shifted out.
uint64_t be_field(Bytes record, uint64_t at, uint64_t width) {
  uint64_t value = 0;
  for (uint64_t i = 0; i < width; ++i) value = (value << 8) | record[static_cast<size_t>(at + i)];
  return value;
}

}  // namespace

// A position at or past the end comes back unchanged, so callers must compare the result with the
// size before reading there. Comments starting with '%' are not skipped.
uint64_t skip_pdf_whitespace(Bytes data, uint64_t p) {
  while (p < data.size() && is_pdf_whitespace(data[p])) ++p;
  return p;
}

// Clamps instead of failing: `end` is cut to the data first, then `begin` to `end`, so an inverted
// or out-of-range request gives an empty range.
Bytes byte_range(Bytes data, uint64_t begin, uint64_t end) {
  end = std::min<uint64_t>(end, data.size());
  begin = std::min(begin, end);
  return data.subspan(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// Accepts 1 to 19 digits, leading zeros included; a twentieth digit refuses the whole number
// instead of cutting it short. `position` moves only on success, so a caller can try another
// reading from the same place.
std::optional<uint64_t> read_unsigned_integer(Bytes data, uint64_t& position) {
  uint64_t p = position;
  uint64_t value = 0;
  while (p < data.size() && is_digit(data[p])) {
    if (p - position == 19) return std::nullopt;
    if (!mul_ok(value, 10, value) || !add_ok(value, static_cast<uint64_t>(data[p] - '0'), value)) return std::nullopt;
    ++p;
  }
  if (p == position) return std::nullopt;
  position = p;
  return value;
}

// At most 18 digits are taken, so the value stays below 10^18 and neither the multiplication nor
// the negation can overflow int64_t. A sign without digits is refused and leaves `position` alone.
std::optional<int64_t> read_signed_integer(Bytes data, uint64_t& position) {
  uint64_t p = position;
  bool negative = false;
  if (p < data.size() && (data[p] == '+' || data[p] == '-')) {
    negative = data[p] == '-';
    ++p;
  }
  const uint64_t start = p;
  int64_t value = 0;
  while (p < data.size() && is_digit(data[p])) {
    if (p - start == 18) return std::nullopt;
    value = value * 10 + (data[p] - '0');
    ++p;
  }
  if (p == start) return std::nullopt;
  position = p;
  return negative ? -value : value;
}

bool is_pdf_whitespace(uint8_t b) {
  return b == 0x00 || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// These bytes end a name. Testing the byte after a match is what keeps "/Page" from matching the
// start of "/Pages".
bool is_key_delimiter(uint8_t b) {
  switch (b) {
    case '%':
    case '(':
    case ')':
    case '/':
    case '<':
    case '>':
    case '[':
    case ']':
    case '{':
    case '}': return true;
    default: return is_pdf_whitespace(b);
  }
}

// p must be on the first digit; the byte before it is not looked at, so a scanning caller has to
// check that it is not in the middle of a number. body_start is the position right after "obj":
// for "12 0 obj<<" at offset 0 it is 8.
std::optional<PdfObjectHeader> parse_object_header(Bytes data, uint64_t p) {
  if (p >= data.size() || !is_digit(data[p])) return std::nullopt;
  const auto number = read_digits(data, p);
  if (!number || number->end >= data.size() || !is_pdf_whitespace(data[number->end])) return std::nullopt;
  p = skip_ws(data, number->end);
  const auto generation = read_digits(data, p);
  if (!generation || generation->end >= data.size() || !is_pdf_whitespace(data[generation->end])) return std::nullopt;
  p = skip_ws(data, generation->end);
  if (!text_at(data, p, "obj")) return std::nullopt;
  p += 3;
  if (p < data.size() && !header_follower_ok(data[p])) return std::nullopt;
  // Numbers out of range make the text no header at all, so the spans built from a scan carry only
  // numbers and generations within these limits.
  if (number->value > kMaxObjectNumber || generation->value > kMaxGeneration) return std::nullopt;
  return PdfObjectHeader{number->value, generation->value, p};
}

// The range is cut at the first "stream", so bytes of stream data cannot make an object a catalog.
// Each "/Type" is tried in turn, because an earlier one may belong to a nested dictionary or be
// the start of a longer name.
bool is_catalog_object(Bytes data, uint64_t start, uint64_t end) {
  Bytes range = slice(data, start, end);
  if (const auto s = find_bytes(range, "stream", 0)) range = range.first(*s);
  size_t from = 0;
  while (const auto hit = find_bytes(range, "/Type", from)) {
    const uint64_t value = skip_ws(range, *hit + 5);
    if (text_at(range, value, "/Catalog")) return true;
    from = *hit + 1;
  }
  return false;
}

namespace {

// Offset 0 does not count as a line start, since there is no line break before it.
bool starts_line(Bytes data, uint64_t p) { return p > 0 && (data[p - 1] == '\n' || data[p - 1] == '\r'); }

// The first object header that starts a line in [begin, end).
std::optional<uint64_t> line_header_in(Bytes data, uint64_t begin, uint64_t end) {
  // Starting at 1 loses nothing, because offset 0 never passes starts_line. The two cheap byte
  // tests come before the header parse, which thus runs only at digits that begin a line.
  for (uint64_t p = std::max<uint64_t>(begin, 1); p < end; ++p) {
    if (starts_line(data, p) && is_digit(data[p]) && parse_object_header(data, p)) return p;
  }
  return std::nullopt;
}

// Where another object's header starts a line between body_start and the "endobj" at `endobj`,
// stream data excepted: the object lost its own "endobj" and the one found is the next object's.
std::optional<uint64_t> swallowed_header(Bytes data, uint64_t body_start, uint64_t endobj) {
  // The slice begins at 0, not at the body, so that positions found in it are offsets in `data`.
  // Its end keeps both keyword searches from running past the "endobj".
  const Bytes object = slice(data, 0, endobj);
  const auto keyword = find_bytes(object, "stream", static_cast<size_t>(body_start));
  const uint64_t dictionary_end = keyword ? *keyword : endobj;
  if (const auto hit = line_header_in(data, body_start, dictionary_end)) return hit;
  if (!keyword) return std::nullopt;
  const auto endstream = find_bytes(object, "endstream", *keyword + 6);
  // With no "endstream" before the "endobj", everything after "stream" counts as stream data, and
  // header-like text in it is not reported.
  if (!endstream) return std::nullopt;
  return line_header_in(data, *endstream + 9, endobj);
}

// Objects that end within this many bytes of their header are searched as they always were;
// past it, a stream's data is walked once.
constexpr uint64_t kShortObjectWindow = 4096;

struct ObjectEnd {
  std::optional<size_t> endobj;         // the first "endobj" after the header
  std::optional<uint64_t> next_header;  // as swallowed_header finds it
};

// The first "endobj" from `body_start` and whether the object swallowed the next header, as
// swallowed_header tells. The data of a long object's stream is walked once for both its
// "endstream" and the "endobj" after it, in place of a search for each: neither word can
// overlap "stream" or the other, so the first of each is the same.
ObjectEnd find_object_end(Bytes data, uint64_t body_start) {
  const auto ended = [&](std::optional<size_t> endobj) {
    ObjectEnd out{endobj, std::nullopt};
    if (endobj) out.next_header = swallowed_header(data, body_start, *endobj);
    return out;
  };
  const Bytes window = slice(data, 0, sat_add(body_start, kShortObjectWindow));
  // A hit must lie wholly inside the window. Most small objects finish here, and the separate
  // searches of swallowed_header then cover only a few kilobytes.
  if (const auto near = find_bytes(window, "endobj", static_cast<size_t>(body_start))) return ended(near);
  const auto keyword = find_bytes(window, "stream", static_cast<size_t>(body_start));
  // No stream begins near the header, so there is no long run of stream data to spare, and a plain
  // search over the rest of the data will do.
  if (!keyword) return ended(find_bytes(data, "endobj", static_cast<size_t>(body_start)));
  ObjectEnd out;
  std::optional<size_t> endstream;
  size_t from = *keyword + 6;
  WalkWindow walk(data);
  // Both words begin with "end", so one walk over that prefix meets them in file order. The first
  // "endobj" stops it, so an "endstream" kept on the way lies before that "endobj".
  while (const auto hit = find_bytes_walked(data, as_bytes("end"), from, walk)) {
    if (text_at(data, *hit, "endobj")) {
      out.endobj = hit;
      break;
    }
    if (!endstream && text_at(data, *hit, "endstream")) endstream = hit;
    from = *hit + 1;
  }
  // Without an "endobj" no next header is looked for; the scan then handles the object as
  // unterminated.
  if (!out.endobj) return out;
  // The same order as in swallowed_header: first the part before the stream data, then the part
  // after "endstream".
  out.next_header = line_header_in(data, body_start, *keyword);
  if (!out.next_header && endstream) out.next_header = line_header_in(data, *endstream + 9, *out.endobj);
  return out;
}

}  // namespace

// Spans come out in order of header offset, and the scan stops quietly at kMaxScannedObjects. The
// first pass finds headers and ends; the second gives a bounded end to the objects for which no
// end was found. Cancellation returns an error and no partial list.
Result<std::vector<PdfObjectSpan>> scan_pdf_objects(Bytes data, const CancelFlag& cancel) {
  const uint64_t n = data.size();
  std::vector<PdfObjectSpan> spans;
  std::vector<uint64_t> body_starts;  // of the spans without "endobj"
  // The lowest body start from which no "endobj" was found. A search from any later position would
  // fail too, so it is skipped; otherwise a file with many unterminated objects would be read to
  // its end once for each of them.
  uint64_t no_endobj_from = kNoEndstreamUnknown;
  uint64_t steps = 0;
  uint64_t p = 0;
  while (p < n && spans.size() < kMaxScannedObjects) {
    if (steps++ % kPollPeriod == 0 && cancel.is_cancelled()) return std::unexpected(cancelled_error());
    const uint8_t prev = p == 0 ? 0 : data[p - 1];
    // The byte before must be able to end a token, so in "112 0 obj" the scan does not take "12 0
    // obj" for a second header. '>' and ']' allow a header glued to the dictionary or array before
    // it.
    const bool candidate = is_digit(data[p]) && (p == 0 || is_pdf_whitespace(prev) || prev == '>' || prev == ']');
    if (!candidate) {
      ++p;
      continue;
    }
    const auto header = parse_object_header(data, p);
    if (!header) {
      // One byte forward, not past the number: in "7 12 0 obj" the try at 7 fails, and the header
      // of object 12 is still found at offset 2.
      ++p;
      continue;
    }
    ObjectEnd found;
    if (header->body_start < no_endobj_from) found = find_object_end(data, header->body_start);
    const std::optional<size_t> endobj = found.endobj;
    const std::optional<uint64_t> next_header = found.next_header;
    if (next_header) {
      // The "endobj" found belongs to the following object, so this span has none and ends at that
      // object's header. The scan resumes there, which gives the following object a span of its
      // own.
      spans.push_back({false, n, header->number, header->generation, p, *next_header,
                       is_catalog_object(data, header->body_start, *next_header), true});
      p = *next_header;
    } else if (endobj) {
      const uint64_t end = *endobj + 6;
      spans.push_back({true, end, header->number, header->generation, p, end,
                       is_catalog_object(data, header->body_start, end)});
      // Resuming after "endobj" skips the body, so header-like text inside a finished object
      // yields no span of its own.
      p = end;
    } else {
      no_endobj_from = std::min(no_endobj_from, header->body_start);
      // The end at n is provisional and the catalog flag not yet known; the second pass sets both.
      // The scan goes on right behind this header, so later objects are still found.
      spans.push_back({false, n, header->number, header->generation, p, n, false});
      body_starts.push_back(header->body_start);
      p = header->body_start;
    }
  }
  // Objects that lost their "endobj" end at the next header, within a bounded window.
  size_t open = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    PdfObjectSpan& span = spans[i];
    if (span.has_endobj || span.ends_at_next_header) continue;
    if (open % kPollPeriod == 0 && cancel.is_cancelled()) return std::unexpected(cancelled_error());
    // body_starts has one entry for each span that passes the test above, in the same order, so
    // `open` must advance exactly once for each of them.
    const uint64_t body_start = body_starts[open++];
    const uint64_t next = i + 1 < spans.size() ? spans[i + 1].header_offset : n;
    // The nearest of three limits: the end of the data, the window after the body start, and the
    // next header. The inner max keeps the end from falling before the body start.
    span.body_end = std::min({n, sat_add(body_start, kUnterminatedObjectWindow), std::max(body_start, next)});
    // True only if the next header really set the end and starts a line. An end set by the window
    // says nothing about where the object stops.
    span.ends_at_next_header = i + 1 < spans.size() && span.body_end == next && starts_line(data, next);
    span.is_catalog = is_catalog_object(data, body_start, span.body_end);
  }
  return spans;
}

namespace {
// Only the address matters: it is the key under which the scan is kept, and being local to this
// file it cannot be used elsewhere by name.
const char kScanSlot = 0;
}  // namespace

// If there is no slot for this data the scan is dropped without a sign, so callers must be ready
// to scan again.
void keep_pdf_scan(Bytes data, PdfScan scan) {
  if (std::shared_ptr<void>* slot = storage::InflateMemoScope::slot(data, &kScanSlot)) {
    *slot = std::make_shared<PdfScan>(std::move(scan));
  }
}

// Hands out a kept scan once: the slot is emptied, and a second call returns nothing until another
// scan is kept.
std::optional<PdfScan> take_pdf_scan(Bytes data) {
  std::shared_ptr<void>* slot = storage::InflateMemoScope::slot(data, &kScanSlot);
  if (!slot || !*slot) return std::nullopt;
  // The slot has lost the type, so this cast relies on keep_pdf_scan storing nothing but a PdfScan
  // under this key.
  const auto kept = std::static_pointer_cast<PdfScan>(std::move(*slot));
  slot->reset();
  return std::move(*kept);
}

// Finds the last match that starts at or before `before`. With 10 bytes of data, a needle of 3 and
// `before` at 20, count is 8 and the starts tried are 7 down to 0, so the comparison never reads
// past the end.
std::optional<size_t> rfind_bytes(Bytes data, std::string_view needle, size_t before) {
  if (needle.empty() || needle.size() > data.size()) return std::nullopt;
  // The candidates are stepped through backwards by the needle's first byte.
  size_t count = std::min(before, data.size() - needle.size()) + 1;
  const auto first = static_cast<unsigned char>(needle[0]);
  while (count > 0) {
    const void* hit = memrchr(data.data(), first, count);
    if (hit == nullptr) return std::nullopt;
    const auto at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data.data());
    if (std::memcmp(data.data() + at, needle.data(), needle.size()) == 0) return at;
    // Leaves out the failed candidate itself, so each round shrinks the range and the loop ends.
    count = at;
  }
  return std::nullopt;
}

// The key is given with its slash and must be followed by a delimiter or the end of the region.
// The result is where the value should begin; it can equal the region's size when nothing follows,
// so callers check it before reading.
std::optional<uint64_t> find_key_value(Bytes region, std::string_view key) {
  size_t from = 0;
  while (const auto hit = find_bytes(region, key, from)) {
    const uint64_t after = *hit + key.size();
    if (after >= region.size() || is_key_delimiter(region[after])) return skip_ws(region, after);
    from = *hit + 1;
  }
  return std::nullopt;
}

std::optional<int64_t> read_int_value(Bytes region, std::string_view key) {
  const auto at = find_key_value(region, key);
  if (!at) return std::nullopt;
  const auto first = read_signed(region, *at);
  if (!first) return std::nullopt;
  // "12 0 R" is an indirect reference, not a value.
  uint64_t q = skip_ws(region, first->end);
  // A second number alone does not make a reference; only digits followed by 'R' do. "/Length 12 0
  // R" gives nothing, "/Size 12 /W" gives 12.
  if (q < region.size() && is_digit(region[q])) {
    while (q < region.size() && is_digit(region[q])) ++q;
    q = skip_ws(region, q);
    if (q < region.size() && region[q] == 'R') return std::nullopt;
  }
  return first->value;
}

// All or nothing: a missing ']', an element that is not an integer, or more than max_count numbers
// gives no array, while "[]" gives an empty one. An indirect reference inside fails at its 'R'.
std::optional<std::vector<int64_t>> read_int_array(Bytes region, std::string_view key, uint64_t max_count) {
  const auto at = find_key_value(region, key);
  if (!at || *at >= region.size() || region[*at] != '[') return std::nullopt;
  std::vector<int64_t> values;
  uint64_t p = *at + 1;
  while (true) {
    p = skip_ws(region, p);
    if (p >= region.size()) return std::nullopt;
    if (region[p] == ']') return values;
    const auto number = read_signed(region, p);
    if (!number || values.size() >= max_count) return std::nullopt;
    values.push_back(number->value);
    p = number->end;
  }
}

// `name` includes its slash. If the value is an array, only its first element is compared.
bool name_value_is(Bytes region, std::string_view key, std::string_view name) {
  const auto at = find_key_value(region, key);
  if (!at) return false;
  uint64_t p = *at;
  if (p < region.size() && region[p] == '[') p = skip_ws(region, p + 1);
  if (!text_at(region, p, name)) return false;
  const uint64_t after = p + name.size();
  return after >= region.size() || is_key_delimiter(region[after]);
}

// The role comes from /Type, and `ref` is the object number of the link that fits it: down to the
// page tree for a catalog, up to the parent for the others. Any other dictionary keeps the default
// facts.
TreeFacts tree_facts(Bytes dict) {
  const auto reference = [dict](std::string_view key) -> std::optional<uint64_t> {
    const auto at = find_key_value(dict, key);
    if (!at) return std::nullopt;
    uint64_t p = *at;
    const auto number = read_unsigned_integer(dict, p);
    if (!number) return std::nullopt;
    p = skip_ws(dict, p);
    if (!read_unsigned_integer(dict, p)) return std::nullopt;
    p = skip_ws(dict, p);
    if (p >= dict.size() || dict[p] != 'R') return std::nullopt;
    // For "12 0 R" this is 12; the generation has to be there but is not reported.
    return number;
  };
  TreeFacts facts;
  if (name_value_is(dict, "/Type", "/Catalog")) {
    facts.role = TreeRole::Catalog;
    facts.ref = reference("/Pages");
  } else if (name_value_is(dict, "/Type", "/Pages")) {
    facts.role = TreeRole::Pages;
    facts.ref = reference("/Parent");
    // An absent /Count and one given as an indirect reference both become 0, so 0 does not prove
    // an empty tree.
    facts.count = read_int_value(dict, "/Count").value_or(0);
  } else if (name_value_is(dict, "/Type", "/Page")) {
    facts.role = TreeRole::Page;
    facts.ref = reference("/Parent");
  }
  return facts;
}

// Prefers the declared /Length and falls back to searching for "endstream". `no_endstream_from` is
// carried between calls on the same data so that a failed search is not repeated from later
// positions; start it at kNoEndstreamUnknown for other data.
std::optional<StreamLocation> find_stream_data(Bytes data, const PdfObjectSpan& span, uint64_t& no_endstream_from) {
  const auto header = parse_object_header(data, span.header_offset);
  if (!header) return std::nullopt;
  const uint64_t n = data.size();
  const uint64_t object_end = std::min(n, span.body_end);
  const Bytes object = slice(data, 0, object_end);
  const auto keyword = find_bytes(object, "stream", static_cast<size_t>(header->body_start));
  if (!keyword) return std::nullopt;
  const ByteRange dictionary{header->body_start, *keyword};
  const Bytes dict = slice(data, dictionary.begin, dictionary.end);
  // A "stream" with no "<<" before it in the object does not begin a stream.
  if (!find_bytes(dict, "<<", 0)) return std::nullopt;
  uint64_t start = *keyword + 6;
  // Takes CR LF, a lone LF or a lone CR as the line end after the keyword; it is not part of the
  // data.
  if (start < n && data[start] == '\r') ++start;
  if (start < n && data[start] == '\n') ++start;
  if (const auto length = read_int_value(dict, "/Length"); length && *length >= 0) {
    const auto len = static_cast<uint64_t>(*length);
    // The length counts only if "endstream" follows it, with whitespace allowed between. Comparing
    // len with n - start, not start + len with n, avoids overflow on a huge length.
    if (start <= n && len <= n - start && text_at(data, skip_ws(data, start + len), "endstream")) {
      return StreamLocation{dictionary, {start, start + len}};
    }
  }
  std::optional<size_t> endstream;
  if (start < no_endstream_from) endstream = find_bytes(data, "endstream", static_cast<size_t>(std::min(start, n)));
  if (!endstream) no_endstream_from = std::min(no_endstream_from, start);
  uint64_t end = n;
  if (endstream) {
    end = *endstream;
  } else if (span.has_endobj && span.endobj_end <= n) {
    end = span.endobj_end;
  }
  // Keeps the end from lying before the start. The loop below then drops line breaks before the
  // end, since without a usable length they cannot be told from the one that precedes "endstream".
  end = std::max(end, std::min(start, n));
  while (end > start && (data[end - 1] == '\r' || data[end - 1] == '\n')) --end;
  return StreamLocation{dictionary, {std::min(start, end), end}};
}

namespace {

// `offset` must be at the "xref" keyword. Subsections are read until "trailer"; an error ends the
// reading, and the result keeps the counts reached so far.
XrefInfo read_xref_table(Bytes data, uint64_t offset, const CancelFlag& cancel) {
  XrefInfo info;
  info.kind = "table";
  auto fail = [&](std::string text) {
    info.error = std::move(text);
    return info;
  };
  uint64_t p = offset + 4;
  uint64_t steps = 0;
  auto poll = [&] { return steps++ % kPollPeriod == 0 && cancel.is_cancelled(); };
  while (true) {
    if (poll()) return fail("cancelled");
    p = skip_ws(data, p);
    // Tested before a subsection header is read, as this word is the regular way out of the loop.
    // /Root is looked for only up to "startxref", or to the end of the data if that is missing.
    if (text_at(data, p, "trailer")) {
      const auto end = find_bytes(data, "startxref", static_cast<size_t>(p));
      info.has_root = find_bytes(slice(data, p, end ? *end : data.size()), "/Root", 0).has_value();
      return info;
    }
    const auto first = read_digits(data, p);
    if (!first) return fail("bad subsection header");
    p = skip_ws(data, first->end);
    const auto count = read_digits(data, p);
    if (!count) return fail("bad subsection count");
    if (count->value > kMaxXrefSubsectionEntries) return fail("subsection too large");
    p = count->end;
    for (uint64_t i = 0; i < count->value; ++i) {
      if (poll()) return fail("cancelled");
      const auto entry_offset = read_digits(data, skip_ws(data, p));
      if (!entry_offset) return fail("bad entry");
      const auto generation = read_digits(data, skip_ws(data, entry_offset->end));
      if (!generation) return fail("bad entry");
      p = skip_ws(data, generation->end);
      ++info.entries;
      if (p >= data.size()) return fail("bad entry type");
      const uint8_t type = data[p++];
      if (type == 'n') {
        const auto header = parse_object_header(data, entry_offset->value);
        // An entry in use must lead to the header of its own object: in a subsection "5 2" the
        // second entry has to point at object 6 with the same generation. Entries marked 'f' are
        // counted but not checked.
        if (!header || header->number != sat_add(first->value, i) || header->generation != generation->value) {
          ++info.wrong_offsets;
        }
      } else if (type != 'f') {
        return fail("bad entry type");
      }
    }
  }
}

// Two kinds of failure come out: `error` when the offset does not lead to a cross-reference stream
// or the work is cancelled, and a note with zeroed counts when the stream is there but its entries
// cannot be checked.
XrefInfo read_xref_stream(Bytes data, uint64_t offset, const std::vector<ObjectStreamInfo>& object_streams,
                          const CancelFlag& cancel) {
  XrefInfo info;
  info.kind = "stream";
  const auto header = parse_object_header(data, offset);
  if (!header) {
    info.error = "startxref does not point to xref";
    return info;
  }
  const uint64_t n = data.size();
  const auto keyword = find_bytes(data, "stream", static_cast<size_t>(header->body_start));
  const Bytes region = slice(data, header->body_start, keyword ? *keyword : n);
  if (!find_bytes(region, "/XRef", 0)) {
    info.error = "startxref points to a non-xref object";
    return info;
  }
  info.has_root = find_bytes(region, "/Root", 0).has_value();

  // Counts from a partly read stream would mislead, so they are reset; has_root stays, as it was
  // read from the dictionary.
  auto not_verified = [&](std::string_view why) {
    info.kind = "stream(entries_not_verified)";
    info.entries = 0;
    info.wrong_offsets = 0;
    info.note = "pdf.xref_stream_not_verified: " + std::string(why);
    return info;
  };

  // find_stream_data needs a span, and none from a scan is at hand, so one is built here with the
  // same end rules: after "endobj", or at the window's limit.
  PdfObjectSpan span;
  span.header_offset = offset;
  span.number = header->number;
  span.generation = header->generation;
  if (const auto endobj = find_bytes(data, "endobj", static_cast<size_t>(header->body_start))) {
    span.has_endobj = true;
    span.endobj_end = span.body_end = *endobj + 6;
  } else {
    span.endobj_end = n;
    span.body_end = std::min(sat_add(header->body_start, kUnterminatedObjectWindow), n);
  }
  uint64_t no_endstream_from = kNoEndstreamUnknown;
  const auto location = find_stream_data(data, span, no_endstream_from);
  if (!location) return not_verified("no stream data");
  const Bytes dict = slice(data, location->dictionary.begin, location->dictionary.end);

  const auto widths = read_int_array(dict, "/W", 3);
  if (!widths) return not_verified("missing /W");
  // A width above 8 bytes would not fit the uint64_t that be_field builds.
  if (widths->size() != 3 || std::any_of(widths->begin(), widths->end(), [](int64_t w) { return w < 0 || w > 8; })) {
    return not_verified("bad /W");
  }
  const auto size = read_int_value(dict, "/Size");
  auto index = read_int_array(dict, "/Index", kMaxXrefIndexNumbers);
  // Without /Index the entries run from object 0 up to /Size; with no usable /Size either, there
  // are none to check.
  if (!index) index = std::vector<int64_t>{0, size && *size > 0 ? *size : 0};
  if (index->size() % 2 != 0) return not_verified("bad /Index");

  const DecodedStream decoded =
      decode_stream_filters(dict, slice(data, location->data.begin, location->data.end), cancel);
  if (std::holds_alternative<DecodeCancelled>(decoded)) {
    info.error = "cancelled";
    return info;
  }
  if (const auto* failed = std::get_if<DecodeFailed>(&decoded)) return not_verified("undecodable: " + failed->text);
  const Bytes records = std::get<DecodedBytes>(decoded).bytes;

  const uint64_t w1 = static_cast<uint64_t>((*widths)[0]);
  const uint64_t w2 = static_cast<uint64_t>((*widths)[1]);
  const uint64_t w3 = static_cast<uint64_t>((*widths)[2]);
  const uint64_t width = w1 + w2 + w3;
  // Records of no width would use up no data, so the length check in the loop could never stop a
  // huge count.
  if (width == 0) return not_verified("zero-width records");

  // Entry counts by object-stream number; a number read twice keeps the later stream's count.
  std::unordered_map<uint64_t, uint64_t> stream_entries;
  for (const ObjectStreamInfo& s : object_streams) stream_entries[s.stream_number] = s.entries;

  uint64_t wrong = 0;
  uint64_t compressed = 0;
  uint64_t bad_compressed = 0;
  uint64_t at = 0;
  uint64_t steps = 0;
  for (size_t pair = 0; pair < index->size(); pair += 2) {
    const uint64_t start = (*index)[pair] < 0 ? 0 : static_cast<uint64_t>((*index)[pair]);
    const int64_t count = (*index)[pair + 1];
    for (int64_t k = 0; k < count; ++k) {
      if (steps++ % kPollPeriod == 0 && cancel.is_cancelled()) {
        info.error = "cancelled";
        return info;
      }
      // `at` grows only after this check, so it never passes the size and the subtraction cannot
      // wrap. A negative count in /Index runs no rounds.
      if (records.size() - at < width) return not_verified("xref stream data shorter than /Index");
      // A first width of 0 means the type is left out and is taken as 1. With /W [1 2 1] the
      // record 01 00 0F 00 is type 1 at offset 15.
      const uint64_t type = w1 == 0 ? 1 : be_field(records, at, w1);
      const uint64_t field2 = be_field(records, at + w1, w2);
      const uint64_t field3 = be_field(records, at + w1 + w2, w3);
      at += width;
      ++info.entries;
      if (type == 1) {
        const auto object = parse_object_header(data, field2);
        // The object number must match, as in the table form, but the generation in field3 is not
        // compared.
        if (!object || object->number != sat_add(start, static_cast<uint64_t>(k))) ++wrong;
      } else if (type == 2) {
        ++compressed;
        const auto found = stream_entries.find(field2);
        // Here field2 is the number of an object stream and field3 an index in it. The stream must
        // be known and the index below its entry count: index 5 in a stream of 5 entries is bad.
        if (found == stream_entries.end() || field3 >= found->second) ++bad_compressed;
      }
    }
  }
  info.wrong_offsets = wrong + bad_compressed;
  if (compressed != 0) {
    info.note = "xref_stream_compressed_entries:" + std::to_string(compressed) + " (" + std::to_string(bad_compressed) +
                " bad)";
  }
  return info;
}

}  // namespace

XrefInfo read_pdf_xref(Bytes data, uint64_t offset, const std::vector<ObjectStreamInfo>& object_streams,
                       const CancelFlag& cancel) {
  // Anything other than the keyword is tried as a cross-reference stream, including an offset past
  // the end, which comes back as an error. `object_streams` matters only in that form.
  if (text_at(data, offset, "xref")) return read_xref_table(data, offset, cancel);
  return read_xref_stream(data, offset, object_streams, cancel);
}

}  // namespace vl::formats::pdf
