// Mail and print documents: e-mail header blocks and MIME boundaries, DOS EPS section tables,
// PostScript DSC comments, AutoCAD version strings and InDesign page and object chains.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "carving/families/families.h"
#include "carving/families/walk_helpers.h"

namespace vl::carving {

namespace {

// Finds the end of mail, EPS, PostScript, DWG and InDesign data that starts at offset 0 of the
// reader. Binary EPS and InDesign carry offsets or page counts to add up, mail and PostScript are
// searched for a closing mark, and DWG yields only a version. Where no closing mark turns up, mail
// falls back to the first byte that does not look like text, while PostScript, like DWG, goes to
// resolve_by_footer_or_limit with its signature row. The resolvers share no state beyond the
// reader passed to them.
inline constexpr uint64_t kEmlHead = 65'536;
inline constexpr size_t kEmlMaxLines = 4000;
inline constexpr size_t kEmlMaxNameBytes = 76;
inline constexpr size_t kEmlMaxBoundary = 70;
inline constexpr uint64_t kDscMaxComments = 10'000'000;
inline constexpr uint64_t kInddMaxObjects = 100'000;
inline constexpr uint64_t kInddPage = 4096;

constexpr std::array<std::string_view, 25> kKnownHeaders = {
    "from", "to", "cc", "bcc", "subject", "date", "message-id", "received", "return-path", "mime-version",
    "content-type", "content-transfer-encoding", "delivered-to", "reply-to", "sender", "x-mailer", "user-agent",
    "dkim-signature", "authentication-results", "references", "in-reply-to", "thread-index", "thread-topic",
    "x-received", "arc-seal"};

constexpr uint8_t kInddMaster[16] = {0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5,
                                     0xBD, 0x31, 0xEF, 0xE7, 0xFE, 0x74, 0xB7, 0x1D};
constexpr uint8_t kInddObjectHeader[16] = {0xDE, 0x39, 0x39, 0x79, 0x51, 0x88, 0x4B, 0x6C,
                                           0x8E, 0x63, 0xEE, 0xF8, 0xEE, 0xE0, 0x22, 0x01};
constexpr uint8_t kInddObjectTrailer[16] = {0xFD, 0xCE, 0xDB, 0x70, 0xF7, 0x86, 0x4B, 0x4F,
                                            0xA4, 0xD3, 0xC7, 0x28, 0xB3, 0x41, 0x71, 0xFD};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Where a line end after position p leaves the marker or delimiter: one CR, then one LF.
uint64_t past_line_end(BoundedReader& reader, uint64_t p) {
  // A failed read leaves p unchanged, so a marker at the very end of the data needs no special
  // case. CR, LF and CR LF are each consumed whole.
  if (auto c = reader.read_u8(p); c && *c == '\r') ++p;
  if (auto c = reader.read_u8(p); c && *c == '\n') ++p;
  return p;
}

}  // namespace

// Validates the header block line by line, then takes the end from the closing MIME delimiter if
// the headers name a boundary, otherwise from a text scan of the body.
std::optional<Resolution> resolve_eml(const SignatureRow&, BoundedReader& reader) {
  auto head = reader.read_bytes(0, std::min(reader.limit(), kEmlHead));
  if (!head) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(head->data()), head->size());
  std::vector<std::string> names;
  size_t line_start = 0;
  std::optional<size_t> block_end;
  for (size_t lines = 0; lines < kEmlMaxLines; ++lines) {
    const size_t lf = text.find('\n', line_start);
    // The blank line must come within the bytes read into head, at most 65,536, or the data is
    // refused.
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(line_start, lf - line_start);
    if (line.empty() || line == "\r") {
      block_end = lf;
      break;
    }
    // The blank-line test has already taken out the empty and lone-CR cases, so back() here and
    // line[0] below are valid.
    if (line.back() == '\r') line.remove_suffix(1);
    if (std::any_of(line.begin(), line.end(), [](char c) {
          const auto u = static_cast<uint8_t>(c);
          return u == 127 || (u < 32 && u != 9);
        })) {
      return std::nullopt;
    }
    // A leading space or tab continues the previous header, so the line adds no name and cannot
    // come first.
    if (line[0] == ' ' || line[0] == '\t') {
      if (lines == 0) return std::nullopt;
    } else {
      const size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos || colon > kEmlMaxNameBytes) return std::nullopt;
      std::string name;
      for (char c : line.substr(0, colon)) {
        const auto u = static_cast<uint8_t>(c);
        if (u < 33 || u > 126) return std::nullopt;
        name.push_back(lower(c));
      }
      names.push_back(std::move(name));
    }
    line_start = lf + 1;
  }
  if (!block_end || names.empty()) return std::nullopt;
  uint64_t known = 0;
  // Counting by known name means that a repeated header, such as several Received lines, counts
  // once.
  for (std::string_view k : kKnownHeaders) {
    if (std::find(names.begin(), names.end(), k) != names.end()) ++known;
  }
  auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  // From, To and Cc reach three known headers but are refused for lack of one from the second
  // group; From, To and Subject pass.
  if (!has("from") || known < 3 ||
      !(has("date") || has("message-id") || has("received") || has("mime-version") || has("subject"))) {
    return std::nullopt;
  }
  const uint64_t body = *block_end + 1;
  const std::string_view block = text.substr(0, *block_end);
  // Lowercasing keeps every position, so offsets found in lowered are valid in block. The boundary
  // is cut from block because boundaries are case-sensitive.
  std::string lowered(block);
  for (char& c : lowered) c = lower(c);
  std::string boundary;
  if (size_t ct = lowered.find("content-type:"); ct != std::string::npos) {
    if (size_t mp = lowered.find("multipart/", ct + 13); mp != std::string::npos) {
      if (size_t bd = lowered.find("boundary=", mp + 10); bd != std::string::npos) {
        size_t v = bd + 9;
        size_t end;
        if (v < block.size() && block[v] == '"') {
          ++v;
          end = block.find('"', v);
          if (end == std::string_view::npos) end = block.size();
        } else {
          end = block.find_first_of("\t\n\r ;", v);
          if (end == std::string_view::npos) end = block.size();
        }
        boundary = std::string(block.substr(v, end - v));
      }
    }
  }
  if (!boundary.empty() && boundary.size() <= kEmlMaxBoundary) {
    // A boundary of abc is closed by --abc--, while parts are opened by --abc, so the trailing
    // dashes tell the end from a separator.
    const std::string delimiter = "--" + boundary + "--";
    auto p = reader.find_bytes(std::span(reinterpret_cast<const uint8_t*>(delimiter.data()), delimiter.size()), body,
                               reader.limit());
    if (p) {
      Resolution r = new_resolution(past_line_end(reader, *p + delimiter.size()), Confidence::Medium, FileKind::Eml,
                                    "mime_closing_boundary");
      add_evidence(r, walk::counter("headers:", known));
      return r;
    }
    if (reader.is_aborted()) return std::nullopt;
  }
  uint64_t pos = body;
  for (;;) {
    auto w = reader.window_at(pos);
    if (!w) break;
    const auto it = std::find_if(w->begin(), w->end(), [](uint8_t c) {
      // Tab, LF, form feed, CR and escape are allowed. Bytes from 128 up pass as well, so 8-bit
      // text does not end the scan.
      return c < 32 && c != 9 && c != 10 && c != 12 && c != 13 && c != 27;
    });
    if (it != w->end()) {
      pos += static_cast<uint64_t>(it - w->begin());
      break;
    }
    pos += w->size();
  }
  if (reader.is_aborted()) return std::nullopt;
  Resolution r = new_resolution(pos, Confidence::Low, FileKind::Eml, "text_end_heuristic");
  add_evidence(r, walk::counter("headers:", known));
  add_warning(r, "length_estimated");
  return r;
}

// Takes the furthest end of up to three sections. PostScript at 30 with 1000 bytes and a preview
// at 1030 with 500 give 1530.
std::optional<Resolution> resolve_eps_binary(const SignatureRow&, BoundedReader& reader) {
  auto h = reader.read_bytes(0, 30);
  if (!h) return std::nullopt;
  const uint32_t ps_off = walk::le32(*h, 4);
  const uint32_t ps_len = walk::le32(*h, 8);
  if (ps_off < 30 || ps_len == 0 || !walk::reader_has(reader, ps_off, "%!PS")) return std::nullopt;
  uint64_t end = uint64_t{ps_off} + ps_len;
  for (size_t at : {12u, 20u}) {
    const uint32_t off = walk::le32(*h, at);
    const uint32_t len = walk::le32(*h, at + 4);
    // A preview with a zero offset or length counts as absent; a present one may not start inside
    // the 30-byte header.
    if (off != 0 && len != 0) {
      if (off < 30) return std::nullopt;
      end = std::max(end, uint64_t{off} + len);
    }
  }
  if (end > reader.limit()) return truncated_resolution(reader.limit(), FileKind::Eps, "sections_beyond_available");
  return new_resolution(end, Confidence::Medium, FileKind::Eps, "binary_header_sections");
}

std::optional<Resolution> resolve_postscript(const SignatureRow& row, BoundedReader& reader) {
  auto head = reader.read_bytes(0, std::min<uint64_t>(reader.limit(), 256));
  if (!head) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(head->data()), head->size());
  const std::string_view line = text.substr(0, std::min(text.find_first_of("\n\r"), text.size()));
  // Fits a first line like %!PS-Adobe-3.0, which has 14 characters, the version digit at index 11
  // and the dot at 12.
  if (line.size() < 14 || line[11] < '0' || line[11] > '9' || line[12] != '.' ||
      std::any_of(line.begin(), line.end(), [](char c) { return c != '\t' && static_cast<uint8_t>(c) < 32; })) {
    return std::nullopt;
  }
  const FileKind kind = line.find("EPSF") != std::string_view::npos ? FileKind::Eps : FileKind::Ps;
  static constexpr uint8_t kDsc[2] = {'%', '%'};
  int64_t depth = 0;
  // Starting at 1 keeps *p - 1 below from wrapping under zero.
  uint64_t from = 1;
  for (uint64_t n = 0; n < kDscMaxComments; ++n) {
    auto p = reader.find_bytes(kDsc, from, reader.limit());
    if (!p) break;
    from = *p + 2;
    auto before = reader.read_u8(*p - 1);
    if (!before || (*before != '\r' && *before != '\n')) continue;
    auto after = reader.read_bytes(*p + 2, 13);
    // Near the end of the data 13 bytes may not be left, yet a final %%EOF needs only three after
    // the percent signs.
    if (!after) after = reader.read_bytes(*p + 2, 3);
    if (!after) continue;
    // An embedded document has its own %%EOF, which must not end the outer one. Begin raises depth
    // to 1, the inner EOF is passed over, End brings depth back to 0 and the next EOF is accepted.
    if (walk::bytes_equal(*after, 0, "BeginDocument")) {
      ++depth;
    } else if (walk::bytes_equal(*after, 0, "EndDocument")) {
      // An unmatched EndDocument must not push depth below zero, or the closing EOF would be
      // missed.
      if (depth > 0) --depth;
    } else if (depth == 0 && walk::bytes_equal(*after, 0, "EOF")) {
      return new_resolution(past_line_end(reader, *p + 5), Confidence::Medium, kind, "dsc_eof_comment");
    }
  }
  if (reader.is_aborted()) return std::nullopt;
  return resolve_by_footer_or_limit(row, reader, kind, "dsc_eof_not_found");
}

std::optional<Resolution> resolve_dwg(const SignatureRow& row, BoundedReader& reader) {
  auto v = reader.read_bytes(0, 6);
  if (!v) return std::nullopt;
  const std::string version(v->begin(), v->end());
  constexpr std::array<std::string_view, 10> kVersions = {"AC1006", "AC1009", "AC1012", "AC1014", "AC1015",
                                                          "AC1018", "AC1021", "AC1024", "AC1027", "AC1032"};
  if (std::find(kVersions.begin(), kVersions.end(), version) == kVersions.end()) return std::nullopt;
  auto r = resolve_by_footer_or_limit(row, reader, FileKind::Dwg, "dwg_length_not_resolved");
  if (r) add_evidence(*r, "kind:dwg:" + version);
  return r;
}

namespace {

struct MasterPage {
  uint64_t sequence = 0;
  uint32_t page_count = 0;
};

std::optional<MasterPage> read_master_page(BoundedReader& reader, uint64_t at) {
  auto p = reader.read_bytes(at, 284);
  if (!p || std::memcmp(p->data(), kInddMaster, 16) != 0 || !walk::bytes_equal(*p, 16, "DOCUMENT")) return std::nullopt;
  const uint8_t order = (*p)[24];
  if (order != 1 && order != 2) return std::nullopt;
  // The order byte at 24 applies to the page count; the sequence number is read little-endian
  // either way.
  return MasterPage{walk::le64(*p, 264), order == 1 ? walk::le32(*p, 280) : walk::be32(*p, 280)};
}

}  // namespace

std::optional<Resolution> resolve_indd(const SignatureRow&, BoundedReader& reader) {
  auto first = read_master_page(reader, 0);
  uint32_t count = 0;
  if (first) {
    count = first->page_count;
    // Two copies of the master page sit at 0 and 4096, and the higher sequence number marks the
    // newer. A tie keeps the first; if the first is invalid, the second alone decides.
    if (auto second = read_master_page(reader, kInddPage); second && second->sequence > first->sequence) {
      count = second->page_count;
    }
  } else {
    auto second = read_master_page(reader, kInddPage);
    if (!second) return std::nullopt;
    count = second->page_count;
  }
  // The two master pages take a page each, so a smaller count cannot be right.
  if (count < 2) return std::nullopt;
  uint64_t pos = uint64_t{count} * kInddPage;
  if (pos > reader.limit()) return truncated_resolution(reader.limit(), FileKind::Indd, "pages_beyond_available");
  uint64_t objects = 0;
  // Each object is a 32-byte header, its data and a 32-byte trailer, so a length of 1000 moves pos
  // by 1064. A break leaves pos after the last object whose header and trailer both matched, or at
  // the end of the pages if there was none.
  for (; objects < kInddMaxObjects; ++objects) {
    auto head = reader.read_bytes(pos, 16);
    if (!head || std::memcmp(head->data(), kInddObjectHeader, 16) != 0) break;
    auto len = reader.read_u32_le(pos + 24);
    if (!len) break;
    auto trailer = reader.read_bytes(pos + 32 + *len, 16);
    if (!trailer || std::memcmp(trailer->data(), kInddObjectTrailer, 16) != 0) break;
    pos += 32 + uint64_t{*len} + 32;
  }
  Resolution r = new_resolution(pos, Confidence::Medium, FileKind::Indd, "master_page_count");
  add_evidence(r, walk::counter("contiguous_objects:", objects));
  return r;
}

}  // namespace vl::carving
