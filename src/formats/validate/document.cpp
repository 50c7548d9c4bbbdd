#include "formats/validate/document.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "domain/byte_match.h"
#include "domain/bytes.h"
#include "domain/text.h"
#include "formats/validate/report.h"
#include "storage/inflate.h"

namespace vl::formats {


namespace {

constexpr std::string_view kEml = "eml-headers";
constexpr std::string_view kPst = "pst-header";
constexpr std::string_view kPs = "postscript-dsc";

// UTF-8 with bad sequences replaced, ASCII letters lower-cased.
std::string lowered_text(Bytes b) {
  // Replacing bad sequences can change the length, so offsets into this text must not be used on
  // the file's bytes.
  std::string out = utf8_lossy(as_text(b));
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

}  // namespace

ValidationReport validate_eml(Bytes b) {
  const Bytes window = b.first(std::min(b.size(), kMailHeaderLimit));
  size_t header_end = window.size();
  bool separated = false;
  // A CRLF blank line does not contain two LFs in a row, so the two line endings need separate
  // searches. The number added makes header_end the first body byte; with no blank line in the
  // window, the whole window is taken as headers.
  if (auto crlf = find_bytes(window, "\r\n\r\n", 0)) {
    header_end = *crlf + 4;
    separated = true;
  } else if (auto lf = find_bytes(window, "\n\n", 0)) {
    header_end = *lf + 2;
    separated = true;
  }
  const Bytes head = b.first(header_end);
  if (std::find(head.begin(), head.end(), uint8_t{0}) != head.end()) return invalid_report(kEml, "eml.binary_in_headers");
  const std::string text = lowered_text(head);
  size_t headers = 0;
  bool from = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    const size_t colon = line.find(':');
    // The name must be non-empty and free of spaces: "Subject: hi" passes with its colon at 7,
    // while "From x Mon 10:20" fails because its first colon comes after spaces.
    if (colon == std::string_view::npos || colon == 0 || line.substr(0, colon).find(' ') != std::string_view::npos) {
      return invalid_report(kEml, "eml.bad_header_line");
    }
    ++headers;
    if (line.substr(0, colon) == "from") from = true;
  }
  if (!from || headers < 2) return invalid_report(kEml, "eml.required_headers_missing");
  if (!separated) {
    return new_validation_report(IntegrityStatus::PartiallyValid, kEml, {"structure_only", "eml.body_separator_missing"});
  }
  // The boundary is found without regard to case but keeps the file's case.
  const std::string_view raw(reinterpret_cast<const char*>(head.data()), head.size());
  // Lowering byte by byte keeps the length, so an offset found here also holds in raw.
  std::string folded(raw);
  for (char& c : folded) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (const size_t at = folded.find("boundary="); at != std::string::npos) {
    const size_t from_at = at + 9;
    std::string_view value;
    if (from_at < raw.size() && raw[from_at] == '"') {
      const size_t close = raw.find('"', from_at + 1);
      value = raw.substr(from_at + 1, close == std::string_view::npos ? std::string_view::npos : close - from_at - 1);
    } else if (from_at <= raw.size()) {
      const std::string_view rest = raw.substr(from_at);
      value = rest.substr(0, rest.find_first_of("\t\n\r ;"));
    }
    if (!value.empty()) {
      // A value of X1 closes the body with --X1--, searched for through the whole file after the
      // headers, beyond the header window too.
      const std::string closing = "--" + std::string(value) + "--";
      if (!find_bytes(b, closing, header_end)) {
        return new_validation_report(IntegrityStatus::PartiallyValid, kEml,
                                     {"structure_only", "eml.closing_boundary_missing"});
      }
    }
  }
  return new_validation_report(IntegrityStatus::Validated, kEml, {"structure_only", fmt::format("{} header(s)", headers)});
}

ValidationReport validate_pst(Bytes b) {
  // The 512-byte minimum covers the CRC range, bytes 8 to 478, and the version and size fields
  // read afterwards, which lie inside that range.
  if (b.size() < 512 || !bytes_equal(b, 0, "!BDN")) return invalid_report(kPst, "pst.bad_signature");
  // The partial CRC starts at 0 and is not inverted at the end: the zlib form undone.
  const uint32_t crc = ~storage::crc32_of(b.subspan(8, 471), 0xFFFFFFFFu);
  if (crc != le32(b, 4)) return invalid_report(kPst, "pst.header_crc_mismatch");
  const bool unicode = le16(b, 10) >= 23;
  const uint64_t eof = unicode ? le64(b, 184) : le32(b, 168);
  return finish_walk_report(kPst, b.size(), eof, false, {unicode ? "unicode" : "ansi", "header_crc_ok"});
}

ValidationReport validate_postscript(Bytes b) {
  const uint64_t n = b.size();
  if (n >= 4 && b[0] == 0xC5 && b[1] == 0xD0 && b[2] == 0xD3 && b[3] == 0xC6) {
    if (n < 12) return invalid_report(kPs, "eps.truncated_header");
    const uint64_t ps = le32(b, 4), ps_len = le32(b, 8);
    // Testing ps > n first keeps the unsigned n - ps from wrapping.
    if (ps > n || n - ps < 4 || !bytes_equal(b, ps, "%!PS")) return invalid_report(kPs, "eps.ps_section_missing");
    uint64_t walked = ps + ps_len;
    // An optional section counts only when its offset and length are both non-zero. PostScript at
    // 32 for 1000 bytes and a section at 1032 for 500 give walked 1532.
    if (n >= 20 && le32(b, 12) != 0 && le32(b, 16) != 0) walked = std::max<uint64_t>(walked, uint64_t{le32(b, 12)} + le32(b, 16));
    if (n >= 28 && le32(b, 20) != 0 && le32(b, 24) != 0) walked = std::max<uint64_t>(walked, uint64_t{le32(b, 20)} + le32(b, 24));
    return finish_walk_report(kPs, n, walked, false, {"binary_header"});
  }
  if (bytes_equal(b, 0, "%!PS")) {
    // An end comment that lies further than 1,024 bytes from the end is not found and leaves the
    // file partially valid.
    const Bytes tail = b.last(std::min<size_t>(b.size(), 1'024));
    if (find_bytes(tail, "%%EOF", 0)) {
      return new_validation_report(IntegrityStatus::Validated, kPs, {"structure_only", "eof_comment_found"});
    }
    return new_validation_report(IntegrityStatus::PartiallyValid, kPs, {"structure_only", "ps.eof_comment_missing"});
  }
  return invalid_report(kPs, "ps.bad_signature");
}

}  // namespace vl::formats
