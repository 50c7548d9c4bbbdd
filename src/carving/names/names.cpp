// Names for carved files from their own metadata: EXIF dates and cameras, PDF and package
// titles, movie creation times and ID3 tags.
#include "carving/names/names.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "carving/names/exif.h"
#include "carving/text_rules.h"
#include "domain/bytes.h"
#include "domain/file_kind.h"
#include "domain/text.h"
#include "storage/inflate.h"

namespace vl::carving {

namespace {

// Kinds named from their head are read no further than this, so metadata that lies deeper is not
// found.
inline constexpr uint64_t kNameHeadBytes = 262'144;
inline constexpr int kHeicMaxParses = 16;
inline constexpr int kPdfMaxTitles = 256;
inline constexpr size_t kPdfKeyWindow = 1024;
inline constexpr size_t kPdfMaxLiteral = 4096;
// Compared with the distance between the two angle brackets, so 8190 characters fit between them,
// which is 4095 bytes.
inline constexpr size_t kPdfMaxHex = 8191;
inline constexpr size_t kXmpWindow = 8192;
// The 22-byte end record plus the longest comment a 16-bit length can describe: 22 + 65,535.
inline constexpr uint64_t kZipTail = 65'557;
inline constexpr uint64_t kZipMaxDirectory = 4'194'304;
inline constexpr uint64_t kZipMaxPart = 262'144;
inline constexpr int kBoxMaxTop = 1000;
inline constexpr int kBoxMaxChildren = 256;
inline constexpr uint64_t kMoovMaxBody = 262'144;
// Seconds between the 1904 epoch of movie headers and 1970: 66 years with 17 leap days are 24,107
// days of 86,400 seconds.
inline constexpr int64_t kMacToUnix = 2'082'844'800;
inline constexpr int kId3MaxFrames = 512;

using Bytes = std::vector<uint8_t>;

std::string_view as_text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }


bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Code points of valid UTF-8 (the text comes from utf8_lossy or trimmed EXIF values).
std::vector<std::pair<uint32_t, std::string>> code_points(std::string_view s) {
  // Each item keeps the code point next to its original bytes, so callers test the number and copy
  // the bytes unchanged.
  std::vector<std::pair<uint32_t, std::string>> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // A sequence cut off at the end shrinks to the bytes that are left, which keeps the reads
    // inside s and still moves i forward.
    n = std::min(n, s.size() - i);
    uint32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    out.emplace_back(cp, std::string(s.substr(i, n)));
    i += n;
  }
  return out;
}

// Letters and digits of a non-ASCII code point, approximated by the ranges of scripts that
// carry them (symbols, punctuation and white space blocks are left out).
bool non_ascii_alnum(uint32_t cp) {
  if (is_unicode_white_space(cp)) return false;
  // In this range only ordinal signs, superscript digits, the micro sign and fractions pass.
  if (cp >= 0x80 && cp < 0xC0) return cp == 0xAA || cp == 0xB2 || cp == 0xB3 || cp == 0xB5 || cp == 0xB9 || cp == 0xBA ||
                                      (cp >= 0xBC && cp <= 0xBE);
  // The multiplication and division signs sit in the middle of the Latin letters.
  if (cp == 0xD7 || cp == 0xF7) return false;
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;  // punctuation, symbols, arrows, shapes
  if (cp >= 0x3000 && cp <= 0x303F) return false;  // CJK punctuation
  if (cp >= 0xFE30 && cp <= 0xFE4F) return false;
  if (cp >= 0xFF00 && cp <= 0xFF0F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  // The replacement character comes from damaged input, so it is kept out of names.
  if (cp == 0xFFFD) return false;
  return true;
}

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Bytes of multi-byte characters are left alone, so the text keeps its length and stays valid
// UTF-8.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> split_white(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  for (const auto& [cp, bytes] : code_points(s)) {
    if (is_unicode_white_space(cp)) {
      // A run of white space adds no empty word. cur is cleared because its content after the move
      // is unspecified.
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += bytes;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::optional<NameProposal> proposal(std::optional<std::string> name, std::string_view evidence) {
  if (!name) return std::nullopt;
  return NameProposal{std::move(*name), std::string(evidence)};
}

}  // namespace

// Joins IMG_ with the date, the camera, or both with an underscore between them; with neither
// there is no name. date_time is tried when date_taken is absent or cannot be parsed.
std::optional<std::string> exif_base_name(const ExifSummary& summary, std::string_view extension) {
  std::optional<std::string> date;
  if (summary.date_taken) date = parse_metadata_date(*summary.date_taken);
  if (!date && summary.date_time) date = parse_metadata_date(*summary.date_time);

  const std::string make = trim_ascii(summary.make.value_or(""));
  const std::string model = trim_ascii(summary.model.value_or(""));
  std::string camera;
  if (!make.empty() && !model.empty()) {
    // Keeps the maker from appearing twice: make "Acme Corp" with model "ACME 100" gives "ACME
    // 100", while model "Z100" gives "Acme Corp Z100". The comparison ignores ASCII case and uses
    // only the first word of the make.
    const auto words = split_white(make);
    const std::string w = words.empty() ? std::string() : words.front();
    camera = lower_ascii(model).starts_with(lower_ascii(w)) ? model : make + " " + model;
  } else {
    camera = model.empty() ? make : model;
  }
  std::string tag;
  for (const std::string& word : split_white(camera)) {
    std::string kept;
    for (const auto& [cp, bytes] : code_points(word)) {
      // The range test has to come first, because isalnum is undefined for values that do not fit
      // an unsigned char. "Z-1 (Pro)" ends up as "Z-1-Pro".
      const bool ascii_ok = cp < 0x80 && (std::isalnum(static_cast<int>(cp)) || cp == '-' || cp == '.' || cp == '_');
      if (ascii_ok || (cp >= 0x80 && non_ascii_alnum(cp))) kept += bytes;
    }
    // A word of nothing but dropped characters must not leave a doubled hyphen.
    if (kept.empty()) continue;
    if (!tag.empty()) tag += '-';
    tag += kept;
  }
  // Cut to 48 characters (code points).
  {
    const auto cps = code_points(tag);
    // Counting bytes instead could cut a multi-byte character in half.
    if (cps.size() > 48) {
      std::string cut;
      for (size_t i = 0; i < 48; ++i) cut += cps[i].second;
      tag = cut;
    }
  }
  std::string base;
  if (date && !tag.empty()) base = "IMG_" + *date + "_" + tag;
  else if (date) base = "IMG_" + *date;
  else if (!tag.empty()) base = "IMG_" + tag;
  else return std::nullopt;
  return finish_carved_name(base, extension);
}

namespace {

std::optional<NameProposal> name_from_tiff(Bytes head, std::string_view ext) {
  // Data with another number in bytes 2 and 3 is given the standard TIFF value 42, in the byte
  // order that the first byte announces. head is a copy, so the caller's bytes do not change.
  if (head.size() >= 4 && !((head[2] == 0x2A && head[3] == 0) || (head[2] == 0 && head[3] == 0x2A))) {
    if (head[0] == 0x49) {
      head[2] = 0x2A;
      head[3] = 0;
    } else {
      head[2] = 0;
      head[3] = 0x2A;
    }
  }
  auto s = parse_tiff_metadata(head, 0);
  if (!s) return std::nullopt;
  return proposal(exif_base_name(*s, ext), "name_from_exif");
}

std::optional<NameProposal> name_from_heic(const Bytes& head, std::string_view ext) {
  static constexpr std::string_view kMark("Exif\0\0", 6);
  const std::string_view text = as_text(head);
  int parses = 0;
  // The marker is searched for as plain bytes, without following the box structure, so it can
  // match by chance. A match whose TIFF data does not parse is passed over, up to 16 times. The
  // first that parses decides, even when it yields no name.
  for (size_t p = text.find(kMark); p != std::string_view::npos && parses < kHeicMaxParses; p = text.find(kMark, p + 1)) {
    if (auto s = parse_tiff_metadata(std::span(head).subspan(p + 6), p + 6)) {
      return proposal(exif_base_name(*s, ext), "name_from_exif");
    }
    ++parses;
  }
  return std::nullopt;
}

std::string pdf_bytes_to_text(const std::string& raw) {
  const auto* b = reinterpret_cast<const uint8_t*>(raw.data());
  // A byte order mark selects big-endian UTF-16 or UTF-8. Without one each byte stands for the
  // code point of the same value, so 0xE9 becomes U+00E9.
  if (raw.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return decode_utf16_text(std::span(b + 2, raw.size() - 2), true);
  if (raw.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return utf8_lossy(std::string_view(raw).substr(3));
  std::string out;
  for (char c : raw) append_utf8(out, static_cast<uint8_t>(c));
  return out;
}

bool pdf_white(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// open is the position of the opening parenthesis. Bare parentheses nest, so (a(b)c) gives a(b)c,
// and the one that brings depth to zero ends the string. Input that ends first, or 4096 bytes of
// output before the close, gives nullopt.
std::optional<std::string> pdf_literal(std::string_view h, size_t open) {
  std::string out;
  int depth = 1;
  for (size_t i = open + 1; i < h.size(); ++i) {
    if (out.size() >= kPdfMaxLiteral) return std::nullopt;
    const char c = h[i];
    if (c == '\\') {
      if (i + 1 >= h.size()) return std::nullopt;
      const char n = h[++i];
      switch (n) {
        case '\n': case '\r': break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default:
          if (n >= '0' && n <= '7') {
            unsigned v = static_cast<unsigned>(n - '0');
            // Reads up to three octal digits: \101 goes through 1 and 8 to 65, the letter A. The
            // mask below is needed because \777 is 511 and does not fit a byte.
            for (int k = 0; k < 2 && i + 1 < h.size() && h[i + 1] >= '0' && h[i + 1] <= '7'; ++k) v = v * 8 + static_cast<unsigned>(h[++i] - '0');
            out += static_cast<char>(v & 0xFF);
          } else {
            // Any other escaped character stands for itself, so an escaped parenthesis is kept
            // without changing depth.
            out += n;
          }
      }
    } else if (c == '(') {
      ++depth;
      out += c;
    } else if (c == ')') {
      if (--depth == 0) return out;
      out += c;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

std::optional<std::string> pdf_hex(std::string_view h, size_t open) {
  const size_t close = h.find('>', open + 1);
  if (close == std::string_view::npos || close - open > kPdfMaxHex) return std::nullopt;
  std::string out;
  int high = -1;
  for (size_t i = open + 1; i < close; ++i) {
    const int v = hex_value(static_cast<uint8_t>(h[i]));
    // Skipping characters that are not hex digits lets white space split the string anywhere, even
    // inside a pair.
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  // A single digit left over is the high half of a last byte: 414 gives 0x41 and 0x40.
  if (high >= 0) out += static_cast<char>(high * 16);
  return out;
}

std::optional<NameProposal> name_from_pdf(const Bytes& head) {
  const std::string_view h = as_text(head);
  int seen = 0;
  for (size_t at = h.find("/Title"); at != std::string_view::npos && seen < kPdfMaxTitles; at = h.find("/Title", at + 1)) {
    ++seen;
    // Bookmarks carry a /Title as well, so a title counts only when another document information
    // key stands within 1024 bytes of it. Near the start of the file the window begins at 0.
    const size_t from = at > kPdfKeyWindow ? at - kPdfKeyWindow : 0;
    const std::string_view around = h.substr(from, std::min(h.size(), at + kPdfKeyWindow) - from);
    bool info = false;
    for (std::string_view key : {"/Producer", "/Creator", "/Author", "/CreationDate", "/ModDate"}) {
      if (around.find(key) != std::string_view::npos) info = true;
    }
    if (!info) continue;
    size_t p = at + 6;
    while (p < h.size() && pdf_white(static_cast<uint8_t>(h[p]))) ++p;
    if (p >= h.size()) continue;
    std::optional<std::string> raw;
    if (h[p] == '(') raw = pdf_literal(h, p);
    else if (h[p] == '<' && !(p + 1 < h.size() && h[p + 1] == '<')) raw = pdf_hex(h, p);
    if (!raw) continue;
    // A title that leaves no usable name does not end the search; the next /Title is tried.
    if (auto name = finish_carved_name(pdf_bytes_to_text(*raw), "pdf")) return NameProposal{*name, "name_from_pdf_title"};
  }
  if (head.size() < 9) return std::nullopt;
  // XMP is the fallback. The li element is tried first, because dc:title wraps its text in a list
  // of languages. The window may end inside a character, which the lossy decoding absorbs.
  const size_t dc = h.find("<dc:title");
  if (dc == std::string_view::npos) return std::nullopt;
  const std::string window = utf8_lossy(h.substr(dc, kXmpWindow));
  auto text = xml_element_text(window, "li");
  if (!text) text = xml_element_text(window, "title");
  if (!text) return std::nullopt;
  return proposal(finish_carved_name(*text, "pdf"), "name_from_xmp_title");
}

std::optional<NameProposal> name_from_zip(const BlockSource& source, uint64_t offset, uint64_t span, std::string_view ext) {
  const uint64_t tail_len = std::min(span, kZipTail);
  const Bytes tail = read_span(source, offset + span - tail_len, tail_len);
  if (tail.size() < 22) return std::nullopt;
  std::optional<size_t> eocd;
  // Searches backwards, so the last end record wins. The first position tried is 22 bytes before
  // the end, which keeps the field reads below inside the tail.
  for (size_t i = tail.size() - 22 + 1; i-- > 0;) {
    if (tail[i] == 'P' && tail[i + 1] == 'K' && tail[i + 2] == 5 && tail[i + 3] == 6) {
      eocd = i;
      break;
    }
  }
  if (!eocd) return std::nullopt;
  const uint16_t count = le16(tail, *eocd + 10);
  const uint64_t dir_size = le32(tail, *eocd + 12);
  const uint64_t dir_off = le32(tail, *eocd + 16);
  // The directory offset counts from the start of the carved file. Both values come from 32-bit
  // fields, so their 64-bit sum cannot wrap.
  if (dir_size > kZipMaxDirectory || dir_off + dir_size > span) return std::nullopt;
  const Bytes dir = read_span(source, offset + dir_off, dir_size);
  if (dir.size() != dir_size) return std::nullopt;
  size_t pos = 0;
  std::optional<size_t> meta;
  std::string meta_name;
  for (uint16_t i = 0; i < count; ++i) {
    // Each entry needs its signature and its 46 fixed bytes. A broken one gives up the name, since
    // the position of the next entry depends on it.
    if (pos + 46 > dir.size() || dir[pos] != 'P' || dir[pos + 1] != 'K' || dir[pos + 2] != 1 || dir[pos + 3] != 2) {
      return std::nullopt;
    }
    const size_t nlen = le16(dir, pos + 28);
    if (pos + 46 + nlen > dir.size()) return std::nullopt;
    const std::string_view name = as_text(std::span(dir).subspan(pos + 46, nlen));
    // These are the metadata parts of Office Open XML, OpenDocument and HWPX packages; the first
    // one in directory order is used.
    if (utf8_lossy(name) == name &&
        (name == "docProps/core.xml" || name == "meta.xml" || name == "Contents/content.hpf")) {
      meta = pos;
      meta_name = std::string(name);
      break;
    }
    // Moves past the fixed part, name, extra field and comment: lengths of 19, 36 and 0 advance by
    // 101 bytes.
    pos += 46 + nlen + le16(dir, pos + 30) + le16(dir, pos + 32);
  }
  if (!meta) return std::nullopt;
  const uint64_t local = le32(dir, *meta + 42);
  if (local >= span) return std::nullopt;
  const Bytes lh = read_span(source, offset + local, 30);
  if (lh.size() < 30 || lh[0] != 'P' || lh[1] != 'K' || lh[2] != 3 || lh[3] != 4) return std::nullopt;
  // The local header has name and extra lengths of its own, which can differ from those in the
  // directory, so the data start must be computed from these.
  const uint64_t data = local + 30 + le16(lh, 26) + le16(lh, 28);
  if (data > span) return std::nullopt;
  // The size comes from the directory, because a local header may hold zero when the sizes are
  // written after the data. It is cut to the file's end and to kZipMaxPart.
  const uint64_t csize = std::min<uint64_t>({le32(dir, *meta + 20), span - data, kZipMaxPart});
  const Bytes raw = read_span(source, offset + data, csize);
  const uint16_t method = le16(dir, *meta + 10);
  std::string part;
  if (method == 0) {
    part.assign(raw.begin(), raw.end());
  } else if (method == 8) {
    // The declared size sets the output buffer, at least one byte and at most kZipMaxPart. A
    // stream that is cut short or does not fit still gives the bytes written so far.
    const uint64_t out_len = std::min<uint64_t>(std::max<uint64_t>(le32(dir, *meta + 24), 1), kZipMaxPart);
    Bytes out(out_len);
    storage::InflateStream stream(false);
    const storage::InflateStep step = stream.step(raw, out, true);
    if (step.status == storage::InflateStatus::Failed || step.status == storage::InflateStatus::NeedsDictionary) {
      return std::nullopt;
    }
    part.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(step.written));
  } else {
    return std::nullopt;
  }
  const std::string text = utf8_lossy(part);
  std::optional<std::string> title = xml_element_text(text, "title");
  std::optional<std::string> creator, date;
  std::string_view evidence;
  // The values of the last change are preferred, and those of the creation fill in when they are
  // absent.
  if (meta_name == "docProps/core.xml") {
    creator = xml_element_text(text, "creator");
    date = xml_element_text(text, "modified");
    if (!date) date = xml_element_text(text, "created");
    evidence = "name_from_docprops";
  } else if (meta_name == "meta.xml") {
    creator = xml_element_text(text, "creator");
    if (!creator) creator = xml_element_text(text, "initial-creator");
    date = xml_element_text(text, "date");
    if (!date) date = xml_element_text(text, "creation-date");
    evidence = "name_from_odf_meta";
  } else {
    creator = hpf_meta_text(text, "creator");
    date = hpf_meta_text(text, "ModifiedDate");
    if (!date) date = hpf_meta_text(text, "CreatedDate");
    evidence = "name_from_hwpx_meta";
  }
  // A title that leaves no usable name falls through to the creator, followed by the date when
  // that can be parsed.
  if (title) {
    if (auto name = finish_carved_name(*title, ext)) return NameProposal{*name, std::string(evidence)};
  }
  if (!creator) return std::nullopt;
  std::string base = *creator;
  if (date) {
    if (auto d = parse_metadata_date(*date)) base += "_" + *d;
  }
  return proposal(finish_carved_name(base, ext), evidence);
}

// Steps over top-level boxes to the first moov, then over its children to mvhd, and names the file
// after the creation time there. Both walks are bounded by a box count.
std::optional<NameProposal> name_from_mvhd(const BlockSource& source, uint64_t offset, uint64_t span, std::string_view ext) {
  uint64_t pos = 0;
  for (int n = 0; n < kBoxMaxTop; ++n) {
    if (pos > span || span - pos < 8) return std::nullopt;
    const Bytes h = read_span(source, offset + pos, 16);
    if (h.size() < 8) return std::nullopt;
    uint64_t size = be32(h, 0);
    uint64_t header = 8;
    // Size 0 means the box runs to the end of the file, and 1 means that a 64-bit size follows,
    // which makes the header 16 bytes long. A size smaller than its header is refused, because the
    // walk could not move past the box.
    if (size == 0) {
      size = span - pos;
    } else if (size == 1) {
      if (h.size() < 16) return std::nullopt;
      size = be64(h, 8);
      header = 16;
      if (size < 16) return std::nullopt;
    } else if (size < 8) {
      return std::nullopt;
    }
    if (std::memcmp(h.data() + 4, "moov", 4) != 0) {
      // Keeps pos from wrapping back to an earlier box. A box that runs past the end is caught at
      // the top of the next pass.
      if (size > UINT64_MAX - pos) return std::nullopt;
      pos += size;
      continue;
    }
    const Bytes body = read_span(source, offset + pos + header, std::min(size - header, kMoovMaxBody));
    size_t c = 0;
    for (int k = 0; k < kBoxMaxChildren; ++k) {
      if (c + 8 > body.size()) return std::nullopt;
      const uint64_t csize = be32(body, c);
      if (std::memcmp(body.data() + c + 4, "mvhd", 4) == 0) {
        // after counts the bytes behind the child's header. The time follows four bytes of version
        // and flags, so version 1 needs 4 + 8 = 12 bytes and the others 4 + 4 = 8.
        const size_t after = body.size() - (c + 8);
        if (after < 1) return std::nullopt;
        const uint8_t version = body[c + 8];
        uint64_t created = 0;
        if (version == 1) created = after >= 12 ? be64(body, c + 12) : 0;
        else created = after >= 8 ? be32(body, c + 12) : 0;
        // Zero covers both an unset time and a box too short to hold one. From 2^63 on the value
        // would not fit the signed type used below.
        if (created == 0 || created >= (uint64_t{1} << 63)) return std::nullopt;
        // A stored 2,082,931,200 becomes 86,400, which is 2 January 1970.
        auto date = format_unix_date(static_cast<int64_t>(created) - kMacToUnix);
        if (!date) return std::nullopt;
        return proposal(finish_carved_name("VID_" + *date, ext), "name_from_mvhd");
      }
      // A child must at least cover its own 8-byte header, or c would not reach the next one.
      if (csize < 8) return std::nullopt;
      c += csize;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Each byte carries seven bits: 00 00 02 01 is 2 * 128 + 1 = 257. The caller must make sure that
// four bytes follow at.
uint32_t synchsafe(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at] & 0x7Fu} << 21) | (uint32_t{b[at + 1] & 0x7Fu} << 14) | (uint32_t{b[at + 2] & 0x7Fu} << 7) |
         (b[at + 3] & 0x7Fu);
}

std::optional<NameProposal> name_from_id3(const Bytes& head) {
  if (head.size() < 10 || head[0] != 'I' || head[1] != 'D' || head[2] != '3') return std::nullopt;
  const uint8_t version = head[3];
  const uint8_t flags = head[5];
  // The stored size leaves out the ten header bytes. The end is clamped to the head, so a tag with
  // a large picture can still give the frames in front of it.
  const uint64_t end = std::min<uint64_t>(10 + uint64_t{synchsafe(head, 6)}, head.size());
  if (end <= 10) return std::nullopt;
  Bytes body(head.begin() + 10, head.begin() + static_cast<std::ptrdiff_t>(end));
  // Flag 0x80 says that a zero byte was inserted after 0xFF, and it is taken out again here: FF 00
  // E0 becomes FF E0. Looking back at body and not at out means that FF 00 00 loses just one zero.
  if (flags & 0x80) {
    Bytes out;
    out.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == 0x00 && i > 0 && body[i - 1] == 0xFF) continue;
      out.push_back(body[i]);
    }
    body = std::move(out);
  }
  size_t pos = 0;
  if ((flags & 0x40) && version >= 3) {
    if (body.size() < 4) return std::nullopt;
    // The extended header is skipped. In version 4 its size includes the four size bytes, in
    // version 3 it does not, hence the added 4.
    pos = version == 4 ? synchsafe(body, 0) : be32(body, 0) + 4u;
  }
  const bool v2 = version == 2;
  // Version 2 frames have a 3-byte id and a 3-byte size; later ones have a 4-byte id, a 4-byte
  // size and two flag bytes.
  const size_t header = v2 ? 6 : 10;
  std::optional<std::string> title, artist;
  for (int n = 0; n < kId3MaxFrames && !(title && artist); ++n) {
    if (pos > body.size() || body.size() - pos < header) break;
    const size_t id_len = v2 ? 3 : 4;
    const std::string id(body.begin() + static_cast<std::ptrdiff_t>(pos), body.begin() + static_cast<std::ptrdiff_t>(pos + id_len));
    // An id of zeros marks the padding behind the last frame.
    if (std::all_of(id.begin(), id.end(), [](char c) { return c == 0; })) break;
    uint64_t size = 0;
    if (v2) size = (uint64_t{body[pos + 3]} << 16) | (uint64_t{body[pos + 4]} << 8) | body[pos + 5];
    else size = version == 4 ? synchsafe(body, pos + 4) : be32(body, pos + 4);
    // The check at the top of the loop keeps this subtraction from wrapping. A frame that is cut
    // off ends the walk, but values found before it are kept.
    if (size == 0 || size > body.size() - pos - header) break;
    const auto frame = std::span(body).subspan(pos + header, static_cast<size_t>(size));
    if (id == (v2 ? "TT2" : "TIT2")) title = id3_text_value(frame);
    else if (id == (v2 ? "TP1" : "TPE1")) artist = id3_text_value(frame);
    pos += header + static_cast<size_t>(size);
  }
  // An artist alone gives no name; with both, the form is "Artist - Title".
  if (!title) return std::nullopt;
  const std::string base = artist ? *artist + " - " + *title : *title;
  return proposal(finish_carved_name(base, "mp3"), "name_from_id3");
}

}  // namespace

// Picks a metadata reader by kind and returns the name with a tag that tells where it came from.
// An empty range, a kind without a reader and a file without usable metadata all give nullopt.
std::optional<NameProposal> propose_carved_name(const BlockSource& source, uint64_t offset, uint64_t length, FileKind kind,
                                                const std::vector<std::string>& evidence) {
  // length may run past the source, so it is cut to the bytes left after offset. An offset at or
  // past the end leaves none.
  const uint64_t left = source.len() > offset ? source.len() - offset : 0;
  const uint64_t span = std::min(length, left);
  if (span == 0) return std::nullopt;
  const uint64_t head_limit = std::min(span, kNameHeadBytes);
  // The evidence tag overrides the extension of the kind, while the choice of reader below still
  // follows the kind.
  const bool hwpx = std::find(evidence.begin(), evidence.end(), "kind:hwpx") != evidence.end();
  const std::string ext = hwpx ? "hwpx" : std::string(file_kind_info(kind).extension);
  switch (kind) {
    case FileKind::Jpeg: {
      auto s = exif_from_jpeg(read_span(source, offset, head_limit));
      if (!s) return std::nullopt;
      return proposal(exif_base_name(*s, ext), "name_from_exif");
    }
    case FileKind::Tiff:
    case FileKind::Cr2:
    case FileKind::Nef:
    case FileKind::Arw:
    case FileKind::Dng:
    case FileKind::Orf:
    case FileKind::Rw2: return name_from_tiff(read_span(source, offset, head_limit), ext);
    case FileKind::Heic: return name_from_heic(read_span(source, offset, head_limit), ext);
    case FileKind::Pdf: return name_from_pdf(read_span(source, offset, head_limit));
    case FileKind::Zip:
    case FileKind::Docx:
    case FileKind::Xlsx:
    case FileKind::Pptx:
    case FileKind::Odf:
    // Gets the source and not the head, because the ZIP directory lies at the end of the file.
    case FileKind::Epub: return name_from_zip(source, offset, span, ext);
    case FileKind::Mp4:
    case FileKind::Mov:
    case FileKind::Cr3:
    case FileKind::ThreeGp:
    // The moov box may come after the media data, so this reader also moves through the source
    // itself.
    case FileKind::M4a: return name_from_mvhd(source, offset, span, ext);
    case FileKind::Mp3: return name_from_id3(read_span(source, offset, head_limit));
    default: return std::nullopt;
  }
}

}  // namespace vl::carving
