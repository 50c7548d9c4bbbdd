// Document, database and executable families: PDF update chains, RTF brace balance,
// SQLite page arithmetic and PE section tables.
#include <algorithm>
#include <string_view>

#include "carving/families/families.h"
#include "carving/families/walk_helpers.h"
#include "carving/families/walkers.h"

namespace vl::carving {

namespace {

// How far into the file the linearization dictionary is looked for.
inline constexpr uint64_t kPdfHead = 1024;
// An update has to begin within this many bytes of an end position, its leading white space and
// comments included, to be recognised.
inline constexpr uint64_t kPdfAfterMarker = 64;
inline constexpr uint64_t kPdfXrefLook = 32;
// Bounds the update chain: the walk stops once it has accepted one marker more than this, and that
// last marker still counts.
inline constexpr uint64_t kPdfMaxMarkers = 4096;
constexpr std::string_view kEof = "%%EOF";
constexpr std::string_view kPdfHeader = "%PDF-";

// NUL, tab, line feed, form feed, carriage return and space, the white-space characters of PDF
// syntax. Line feed and carriage return also end a comment.
bool pdf_space(uint8_t c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
bool digit(uint8_t c) { return c >= '0' && c <= '9'; }

// PDF white space and comment lines before an incremental update; a comment counts as white
// space in PDF syntax, and writers put their own between the marker and the update. A new
// file header or end marker is not skipped.
std::span<const uint8_t> skip_pdf_space_and_comments(std::span<const uint8_t> bytes) {
  size_t p = 0;
  // Alternates between white space and one comment until neither advances. A comment is skipped up
  // to its line ending, which the next round takes as white space: "\n%abc\n12 0 obj" gives "12 0
  // obj". Input made up wholly of space and comments gives an empty span.
  for (;;) {
    while (p < bytes.size() && pdf_space(bytes[p])) ++p;
    if (p >= bytes.size() || bytes[p] != '%' || walk::bytes_equal(bytes, p, "%PDF-") || walk::bytes_equal(bytes, p, "%%EOF")) {
      return bytes.subspan(p);
    }
    while (p < bytes.size() && bytes[p] != '\n' && bytes[p] != '\r') ++p;
  }
}

// A view over the characters without a copy, so the text must outlive the span; the callers pass
// constants.
std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// True when the bytes after an end marker start an incremental update: objects, a
// cross-reference section or the trailer of one, after white space and comments.
bool update_follows(std::span<const uint8_t> after) {
  const auto rest = skip_pdf_space_and_comments(after);
  return looks_like_pdf_object(rest) || walk::bytes_equal(rest, 0, "trailer");
}

// The offset returned counts from the start of `hay`, not from `from`, so callers can index `hay`
// with it directly.
std::optional<size_t> find_in(std::span<const uint8_t> hay, std::string_view needle, size_t from = 0) {
  const std::string_view h(reinterpret_cast<const char*>(hay.data()), hay.size());
  const size_t p = h.find(needle, from);
  if (p == std::string_view::npos) return std::nullopt;
  return p;
}

}  // namespace

// Gives the value and the number of digits consumed, so that callers can go on behind the number.
// It reads at most 20 digits, the length of the largest 64-bit value, and a value that overflows
// gives none instead of wrapping.
std::optional<std::pair<uint64_t, size_t>> parse_leading_decimal(std::span<const uint8_t> bytes) {
  if (bytes.empty() || !digit(bytes[0])) return std::nullopt;
  uint64_t v = 0;
  size_t n = 0;
  while (n < bytes.size() && n < 20 && digit(bytes[n])) {
    auto m = walk::checked_mul(v, 10);
    if (!m) return std::nullopt;
    auto a = walk::checked_add(*m, static_cast<uint64_t>(bytes[n] - '0'));
    if (!a) return std::nullopt;
    v = *a;
    ++n;
  }
  return std::pair{v, n};
}

// Accepts a classic cross-reference table or an object header. For "12 0 obj" the first number
// ends at 2, the second is read at 3, and "obj" is expected at 5. Both the update test and the
// startxref check rely on this.
bool looks_like_pdf_object(std::span<const uint8_t> bytes) {
  if (walk::bytes_equal(bytes, 0, "xref")) return true;
  auto a = parse_leading_decimal(bytes);
  if (!a) return false;
  size_t p = a->second;
  const size_t ws = p;
  while (p < bytes.size() && pdf_space(bytes[p])) ++p;
  // Without this a run of more than 20 digits would be split by the digit cap and pass as two
  // numbers.
  if (p == ws) return false;
  auto b = parse_leading_decimal(bytes.subspan(p));
  if (!b) return false;
  p += b->second;
  while (p < bytes.size() && pdf_space(bytes[p])) ++p;
  return walk::bytes_equal(bytes, p, "obj");
}

// With no end marker there is nothing to bound the file, so the result takes the whole limit at
// low confidence.
Resolution pdf_eof_not_found(uint64_t limit) {
  Resolution r = new_resolution(limit, Confidence::Low, FileKind::Pdf, "eof_not_found");
  add_warning(r, codes::kTruncatedOrTooLarge);
  return r;
}

// Tries the length a linearized file declares first, then falls back to following end markers
// through the incremental updates. The cross-reference check at the end affects confidence and
// evidence, not the length.
std::optional<Resolution> resolve_pdf(const SignatureRow&, BoundedReader& reader) {
  const uint64_t limit = reader.limit();
  auto head = reader.read_bytes(0, std::min(limit, kPdfHead));
  // In "%PDF-1.7" index 5 is the major version digit and index 6 the dot; the read must give at
  // least 8 bytes before either is indexed.
  if (!head || head->size() < 8 || !digit((*head)[5]) || (*head)[6] != '.') return std::nullopt;

  if (auto lin = find_in(*head, "/Linearized")) {
    // The search starts behind the 11 characters of "/Linearized", and the space in the needle
    // keeps longer names that begin with "/L" from matching.
    if (auto l = find_in(*head, "/L ", *lin + 11)) {
      if (auto len = parse_leading_decimal(std::span(*head).subspan(*l + 3))) {
        const uint64_t L = len->first;
        // The declared length is that of the file as it was linearized; an update saved
        // after it follows that end, and the file then ends with the update chain.
        const auto after = L >= 17 && L <= limit ? reader.read_bytes(L, std::min(kPdfAfterMarker, limit - L))
                                                 : std::nullopt;
        if (L >= 17 && L <= limit && !(after && update_follows(*after))) {
          // The declared length is believed only if an end marker lies in the 16 bytes before it.
          // Otherwise control falls through to the marker search below.
          if (auto tail = reader.read_bytes(L - 16, 16); tail && find_in(*tail, kEof)) {
            Resolution r = new_resolution(L, Confidence::High, FileKind::Pdf, "linearized_length");
            add_evidence(r, "eof_at_declared_length");
            return r;
          }
        }
      }
    }
  }

  // The end of a marker includes one line ending. For a marker at 1000 that is 1007 with CR LF,
  // 1006 with a lone CR or LF, and 1005 with neither.
  auto marker_end = [&](uint64_t m) {
    uint64_t end = m + 5;
    auto a = reader.read_u8(end);
    auto b = reader.read_u8(end + 1);
    if (a && *a == '\r' && b && *b == '\n') return end + 2;
    if (a && (*a == '\n' || *a == '\r')) return end + 1;
    return end;
  };
  auto m = reader.find_bytes(as_bytes(kEof), 5, limit);
  if (!m) {
    // A search cut short by an abort proves nothing about the marker, so it must not become an
    // "eof_not_found" result.
    if (reader.is_aborted()) return std::nullopt;
    return pdf_eof_not_found(limit);
  }
  uint64_t accepted = 0;
  uint64_t last_marker = *m;
  uint64_t last_end = 0;
  for (;;) {
    if (accepted > 0) {
      // A new file header between the last accepted end and this marker means the marker belongs
      // to another file. The break comes before last_marker and last_end are updated, so the
      // result stays at the previous marker.
      if (reader.find_bytes(as_bytes(kPdfHeader), last_end, *m)) break;
    }
    last_marker = *m;
    last_end = marker_end(*m);
    ++accepted;
    if (accepted > kPdfMaxMarkers) break;
    // The comparison keeps the unsigned subtraction from wrapping when the marker ends at the
    // limit.
    const uint64_t look = std::min(kPdfAfterMarker, limit > last_end ? limit - last_end : 0);
    auto after = reader.read_bytes(last_end, look);
    if (!after) break;
    if (!update_follows(*after)) break;
    auto next = reader.find_bytes(as_bytes(kEof), last_end, limit);
    if (!next) break;
    m = next;
  }
  // Several breaks above follow a failed read or search, which an abort can also cause; the chain
  // may then be cut too early.
  if (reader.is_aborted()) return std::nullopt;
  const uint64_t before = std::min<uint64_t>(last_marker, 1024);
  auto window = reader.read_bytes(last_marker - before, before);
  if (!window) return std::nullopt;
  bool consistent = false;
  const std::string_view w(reinterpret_cast<const char*>(window->data()), window->size());
  // The last "startxref" in the window is the one nearest the accepted marker, so an earlier
  // revision's offset is not taken.
  if (const size_t sx = w.rfind("startxref"); sx != std::string_view::npos) {
    size_t p = sx + 9;
    while (p < window->size() && pdf_space((*window)[p])) ++p;
    // The offset has to point inside the carved range, and its target must look like a
    // cross-reference table or an object, since a cross-reference stream is stored as an object.
    if (auto x = parse_leading_decimal(std::span(*window).subspan(p)); x && x->first < last_end) {
      auto at = reader.read_bytes(x->first, std::min(kPdfXrefLook, limit - x->first));
      consistent = at && looks_like_pdf_object(*at);
    }
  }
  Resolution r = new_resolution(last_end, consistent ? Confidence::Medium : Confidence::Low, FileKind::Pdf,
                                "last_eof_of_update_chain");
  add_evidence(r, consistent ? "startxref_consistent" : "eof_marker");
  // The first marker closes the original file, so two accepted markers mean one update.
  if (accepted > 1) add_evidence(r, walk::counter("incremental_updates:", accepted - 1));
  return r;
}

// Ends the file at the brace that closes the outermost group. Depth and the escape flag live
// outside the window loop, so a group or a backslash pair may straddle two windows.
std::optional<Resolution> resolve_rtf(const SignatureRow& row, BoundedReader& reader) {
  int64_t depth = 0;
  bool escaped = false;
  uint64_t pos = 0;
  for (;;) {
    auto w = reader.window_at(pos);
    if (!w) break;
    for (size_t i = 0; i < w->size(); ++i) {
      const uint8_t c = (*w)[i];
      // Tested before the escape flag, so a zero byte ahead of the closing brace rejects the
      // candidate even after a backslash.
      if (c == 0) return std::nullopt;
      if (escaped) {
        escaped = false;
        continue;
      }
      // The byte after a backslash is skipped whatever it is, so "\{", "\}" and "\\" do not
      // disturb the balance.
      if (c == '\\') {
        escaped = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}') {
        if (depth == 1) return new_resolution(pos + i + 1, Confidence::Medium, FileKind::Rtf, "brace_balance");
        --depth;
      }
    }
    pos += w->size();
  }
  if (reader.is_aborted()) return std::nullopt;
  return resolve_by_footer_or_limit(row, reader, FileKind::Rtf, "unbalanced_braces");
}

std::optional<Resolution> resolve_sqlite(const SignatureRow& row, BoundedReader& reader) {
  auto h = reader.read_bytes(0, 100);
  if (!h) return std::nullopt;
  const uint16_t raw_page = walk::be16(*h, 16);
  // 65,536 does not fit the 16-bit field and is stored as 1. Other sizes must be powers of two
  // from 512 up: 4096 & 4095 is 0, while 1000 & 999 is not.
  const uint64_t page = raw_page == 1 ? 65'536 : raw_page;
  const bool page_ok = raw_page == 1 || (raw_page >= 512 && (raw_page & (raw_page - 1)) == 0);
  const uint8_t wv = (*h)[18], rv = (*h)[19];
  // The write and read versions must be 1 or 2, and the three payload fractions are fixed by the
  // format at 64, 32 and 32.
  if (!page_ok || wv < 1 || wv > 2 || rv < 1 || rv > 2 || (*h)[21] != 64 || (*h)[22] != 32 || (*h)[23] != 32) {
    return std::nullopt;
  }
  const uint32_t counter = walk::be32(*h, 24);
  const uint32_t pages = walk::be32(*h, 28);
  // The page count holds only if the change counter at 24 equals the copy at 92 that was stored
  // along with it. A writer that does not maintain the count leaves the two different.
  if (pages == 0 || walk::be32(*h, 92) != counter) {
    return resolve_by_footer_or_limit(row, reader, FileKind::Sqlite, "header_page_count_not_valid");
  }
  // The page size is 64-bit, so the product cannot overflow: 4096 x 25 gives 102,400 bytes.
  const uint64_t size = page * pages;
  if (size > reader.limit()) return truncated_resolution(reader.limit(), FileKind::Sqlite, "page_count_exceeds_available");
  Resolution r = new_resolution(size, Confidence::High, FileKind::Sqlite, "page_size_x_page_count");
  add_evidence(r, "header_size_valid_for_counter");
  return r;
}

// The file extends to the furthest end among headers, section data and certificate table.
std::optional<Resolution> resolve_pe(const SignatureRow&, BoundedReader& reader) {
  auto p = reader.read_u32_le(60);
  if (!p || *p < 64 || *p > 4096) return std::nullopt;
  const uint64_t P = *p;
  auto sig = reader.read_bytes(P, 4);
  auto sections = reader.read_u16_le(P + 6);
  auto opt_size = reader.read_u16_le(P + 20);
  auto magic = reader.read_u16_le(P + 24);
  auto headers = reader.read_u32_le(P + 84);
  if (!sig || (*sig)[0] != 'P' || (*sig)[1] != 'E' || (*sig)[2] != 0 || (*sig)[3] != 0 || !sections || *sections < 1 ||
      *sections > 96 || !opt_size || *opt_size < 64 || !magic || (*magic != 0x10B && *magic != 0x20B) || !headers) {
    return std::nullopt;
  }
  uint64_t extent = *headers;
  // The section table follows the 4-byte signature, the 20-byte file header and the optional
  // header, whose size is declared.
  const uint64_t table = P + 24 + *opt_size;
  for (uint16_t i = 0; i < *sections; ++i) {
    auto size = reader.read_u32_le(table + uint64_t{i} * 40 + 16);
    auto off = reader.read_u32_le(table + uint64_t{i} * 40 + 20);
    if (!size || !off) return std::nullopt;
    // A section without raw data occupies no bytes in the file, so its offset is ignored. The sum
    // is made in 64 bits: offset 0x400 and size 0x200 end at 0x600.
    if (*size != 0) extent = std::max(extent, uint64_t{*off} + *size);
  }
  // The data directories start 96 bytes into a PE32 optional header and 112 into a PE32+ one, plus
  // 24 for what precedes it. Their count is the 4 bytes just before.
  const uint64_t dirs = P + (*magic == 0x10B ? 120 : 136);
  auto count = reader.read_u32_le(dirs - 4);
  // The fifth directory, at 4 x 8 = 32, is the certificate table. Its address is a file offset,
  // not a virtual address, and it usually lies behind the sections. One that does not fit the
  // limit is ignored, not treated as truncation.
  if (count && *count >= 5) {
    auto off = reader.read_u32_le(dirs + 32);
    auto size = reader.read_u32_le(dirs + 36);
    if (off && size && *off != 0 && *size != 0 && uint64_t{*off} + *size <= reader.limit()) {
      extent = std::max(extent, uint64_t{*off} + *size);
    }
  }
  if (extent == 0) return std::nullopt;
  if (extent > reader.limit()) return truncated_resolution(reader.limit(), FileKind::Exe, "sections_exceed_available");
  Resolution r = new_resolution(extent, Confidence::Medium, FileKind::Exe, "pe_section_table");
  add_warning(r, "overlay_not_detected");
  return r;
}

}  // namespace vl::carving
