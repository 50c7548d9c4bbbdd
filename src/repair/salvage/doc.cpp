#include "repair/salvage/doc.h"

#include <algorithm>
#include <array>

#include "domain/bytes.h"
#include "domain/text.h"
#include "formats/cfb/compound_file.h"
#include "repair/salvage/salvage.h"

namespace vl::repair::salvage {

namespace cfb = formats::cfb;
using formats::Bytes;

namespace {

constexpr uint16_t kWordIdent = 0xA5EC;
constexpr uint16_t kFlagEncrypted = 0x0100;
constexpr uint16_t kFlagWhichTable = 0x0200;
constexpr uint64_t kCancelPeriod = 256;
constexpr size_t kMinRun16 = 6;
constexpr size_t kMinRun8 = 8;

constexpr uint16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// The piece-table text, or nothing when the tables cannot be used. `holes` is set when text
// the pieces address is not there: a piece past the stream's end or cut short by it, or NUL
// units, which Word never writes into its text (a wiped sector reads as them).
[[nodiscard]] Result<std::optional<std::vector<std::string>>> piece_table_text(
    Bytes word, const std::optional<cfb::CfbStream>& table, const CancelFlag& cancel, bool& holes) {
  using None = std::optional<std::vector<std::string>>;
  if (word.size() < 2 || le16(word, 0) != kWordIdent || !table) return None();
  if (word.size() < 34) return None();
  const uint64_t csw = le16(word, 32);
  const uint64_t p = 34 + 2 * csw;
  if (p + 2 > word.size()) return None();
  const uint64_t cslw = le16(word, p);
  const uint64_t q = p + 2 + 4 * cslw;
  if (q + 274 > word.size()) return None();
  const uint64_t ccp_text = p + 18 <= word.size() ? le32(word, p + 14) : 0;
  const uint64_t fc_clx = le32(word, q + 266);
  const uint64_t lcb_clx = le32(word, q + 270);
  const Bytes tbl(table->bytes);
  if (fc_clx > tbl.size()) return None();
  const Bytes clx = tbl.subspan(fc_clx, std::min<uint64_t>(lcb_clx, tbl.size() - fc_clx));

  uint64_t steps = 0;
  auto poll = [&]() -> Status {
    if (++steps % kCancelPeriod == 0) return check_cancelled(cancel);
    return {};
  };
  Bytes pieces;
  bool found = false;
  for (size_t pos = 0; pos < clx.size() && !found;) {
    VL_TRY_STATUS(poll());
    if (clx[pos] == 0x01) {
      if (pos + 3 > clx.size()) {
        pos += 3;
        continue;
      }
      const auto cb = static_cast<int16_t>(le16(clx, pos + 1));
      if (cb < 0) return None();
      pos += 3 + static_cast<size_t>(cb);
    } else if (clx[pos] == 0x02) {
      if (pos + 5 > clx.size()) return None();
      const uint64_t lcb = le32(clx, pos + 1);
      const size_t start = pos + 5;
      pieces = clx.subspan(start, std::min<uint64_t>(lcb, clx.size() - start));
      if (pieces.size() < 16) return None();
      found = true;
    } else {
      return None();
    }
  }
  if (!found) return None();

  const uint64_t cap = (ccp_text >= 1 && ccp_text < kMaxDocTextUnits) ? ccp_text : kMaxDocTextUnits;
  const uint64_t n = (pieces.size() - 4) / 12;
  std::vector<uint16_t> units;
  units.reserve(static_cast<size_t>(std::min(cap, kDocTextReserveUnits)));
  for (uint64_t i = 0; i < n && units.size() < cap; ++i) {
    VL_TRY_STATUS(poll());
    const uint32_t cp0 = le32(pieces, i * 4), cp1 = le32(pieces, (i + 1) * 4);
    uint64_t len = cp1 < cp0 ? 0 : cp1 - cp0;
    len = std::min<uint64_t>(len, cap - units.size());
    const uint64_t pcd = (n + 1) * 4 + i * 8;
    const uint32_t fc = le32(pieces, pcd + 2);
    const bool compressed = (fc & 0x40000000u) != 0;
    const uint64_t offset = compressed ? (fc & 0x3FFFFFFFu) >> 1 : (fc & 0x3FFFFFFFu);
    if (offset > word.size()) {
      holes = holes || len > 0;
      continue;
    }
    const uint64_t want = compressed ? len : len * 2;
    const Bytes piece = word.subspan(offset, std::min<uint64_t>(want, word.size() - offset));
    holes = holes || piece.size() < want;
    const size_t first = units.size();
    if (compressed) {
      append_cp1252_units(units, piece);
    } else {
      append_utf16le_units(units, piece);
    }
    holes =
        holes || std::find(units.begin() + static_cast<std::ptrdiff_t>(first), units.end(), uint16_t{0}) != units.end();
  }
  if (units.empty()) return None();
  auto paragraphs = word_text_to_paragraphs(units);
  if (paragraphs.empty()) return None();
  return None(std::move(paragraphs));
}

bool text16(uint16_t u) {
  if (u == 0x09 || u == 0x0D) return true;
  return u >= 0x20 && !(u >= 0x7F && u <= 0x9F) && !(u >= 0xD800 && u <= 0xDFFF) && u < 0xFFFE;
}

bool text8(uint8_t b) { return (b >= 0x20 && b <= 0x7E) || b == 0x09 || b == 0x0D || b >= 0xA0; }

bool is_letter(uint16_t u) { return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z'); }

// The writing system a UTF-16 unit belongs to, for telling text from binary data read two
// bytes at a time. Digits, punctuation, spaces and combining marks belong to none (kNeutral);
// units outside the scripts a document is written in are kOther.
enum Script : uint8_t {
  kNeutral,
  kOther,
  kLatin,
  kGreek,
  kCyrillic,
  kArmenian,
  kHebrew,
  kArabic,
  kIndic,
  kThai,
  kGeorgian,
  kHangul,
  kHan
};

Script script_of(uint16_t u) {
  if (u < 0x80) return is_letter(u) ? kLatin : kNeutral;
  if (u < 0xC0) return kNeutral;
  if (u < 0x0250 || (u >= 0x1E00 && u < 0x1F00) || (u >= 0xFB00 && u < 0xFB07)) return kLatin;
  if (u < 0x0370) return kNeutral;  // spacing modifiers and combining marks
  if (u < 0x0400 || (u >= 0x1F00 && u < 0x2000)) return kGreek;
  if (u < 0x0530) return kCyrillic;
  if (u < 0x0590) return kArmenian;
  if (u < 0x0600 || (u >= 0xFB1D && u < 0xFB50)) return kHebrew;
  if (u < 0x0700 || (u >= 0x0750 && u < 0x0780) || (u >= 0xFB50 && u < 0xFE00) || (u >= 0xFE70 && u < 0xFEFF))
    return kArabic;
  if (u >= 0x0900 && u < 0x0E00) return kIndic;
  if (u >= 0x0E00 && u < 0x0E80) return kThai;
  if (u >= 0x10A0 && u < 0x1100) return kGeorgian;
  if ((u >= 0x1100 && u < 0x1200) || (u >= 0x3130 && u < 0x3190) || (u >= 0xAC00 && u < 0xD7A4)) return kHangul;
  if ((u >= 0x2000 && u < 0x2070) || (u >= 0x20A0 && u < 0x20D0) || (u >= 0x2100 && u < 0x2200) ||
      (u >= 0x3000 && u < 0x3040) || (u >= 0xFF00 && u < 0xFF66))
    return kNeutral;  // punctuation, currency, letter-like symbols, CJK and full-width punctuation
  if ((u >= 0x3040 && u < 0x3100) || (u >= 0x3400 && u < 0x4DC0) || (u >= 0x4E00 && u < 0xA000) ||
      (u >= 0xF900 && u < 0xFB00) || (u >= 0xFF66 && u < 0xFFA0))
    return kHan;  // Chinese characters with the Japanese syllabaries that are written among them
  return kOther;
}

// A 16-bit run is text when its letters are written in Latin and at most one other script:
// arbitrary binary data read as UTF-16 scatters over all of them (most of the code space is
// Chinese, Korean and rare scripts), while a document's sentences keep to their language's.
// Two byte patterns give away bytes that are not UTF-16 at all, whatever script they land in:
// both bytes printable ASCII is 8-bit text read two bytes at a time ("Mi" becomes U+694D),
// which the 8-bit scan reads as it is; a zero low byte is a one-byte shift of Latin text or
// of small numbers (U+4800 for "H\0"). Real text beyond Latin-1 shows either pattern only
// now and then, so a run whose units above U+00FF mostly show one of them is not text.
bool looks_like_text16(const std::vector<uint16_t>& units) {
  std::array<size_t, kHan + 1> count{};
  size_t wide = 0, ascii_pairs = 0, low_zero = 0;
  auto printable = [](unsigned b) { return b >= 0x20 && b <= 0x7E; };
  for (const uint16_t u : units) {
    ++count[script_of(u)];
    if (u <= 0xFF) continue;
    ++wide;
    ascii_pairs += printable(u >> 8) && printable(u & 0xFF);
    low_zero += (u & 0xFF) == 0;
  }
  if (wide * 2 >= units.size() && (ascii_pairs * 10 >= wide * 9 || low_zero * 2 >= wide)) return false;
  const size_t letters = units.size() - count[kNeutral];
  if (letters == 0) return true;
  size_t second = 0;
  for (size_t s = kLatin + 1; s <= kHan; ++s) second = std::max(second, count[s]);
  return (count[kLatin] + second) * 10 >= letters * 9;
}

}  // namespace

void append_utf16le_units(std::vector<uint16_t>& buffer, Bytes bytes) {
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) buffer.push_back(le16(bytes, i));
}

void append_cp1252_units(std::vector<uint16_t>& buffer, Bytes bytes) {
  for (uint8_t b : bytes) buffer.push_back(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b);
}

std::vector<std::string> word_text_to_paragraphs(std::span<const uint16_t> units) {
  std::vector<std::vector<uint16_t>> raw;
  std::vector<uint16_t> buf;
  std::vector<bool> fields;  // true while in the instruction part
  for (uint16_t u : units) {
    if (u == 0x13) {
      fields.push_back(true);
      continue;
    }
    if (u == 0x14) {
      if (!fields.empty()) fields.back() = false;
      continue;
    }
    if (u == 0x15) {
      if (!fields.empty()) fields.pop_back();
      continue;
    }
    if (!fields.empty() && fields.back()) continue;
    switch (u) {
      case 0x07:
      case 0x09: buf.push_back(0x09); break;
      case 0x0B:
      case 0x0C:
      case 0x0E: buf.push_back(0x0A); break;
      case 0x0D:
        raw.push_back(std::move(buf));
        buf.clear();
        break;
      case 0x1E: buf.push_back('-'); break;
      case 0xA0: buf.push_back(' '); break;
      default:
        if (u >= 0x20) buf.push_back(u);
    }
  }
  if (!buf.empty()) raw.push_back(std::move(buf));
  std::vector<std::string> out;
  out.reserve(raw.size());
  for (const auto& r : raw) {
    std::string text = utf16_to_utf8(r);
    if (text.ends_with('\t')) text.pop_back();
    out.push_back(std::move(text));
  }
  while (!out.empty() && blank(out.back())) out.pop_back();
  return out;
}

std::vector<std::string> scan_raw_text(Bytes bytes) {
  struct Run16 {
    std::vector<uint16_t> units;
    size_t begin = 0, end = 0;  // byte range
    size_t latin = 0;           // units below U+0250
  };
  std::vector<Run16> passes[2];
  uint64_t total16 = 0;
  for (size_t start = 0; start < 2; ++start) {
    Run16 run;
    bool above_space = false;
    auto keep = [&](bool need_above) {
      if (run.units.size() >= kMinRun16 && (!need_above || above_space) && looks_like_text16(run.units)) {
        total16 += run.units.size();
        passes[start].push_back(std::move(run));
      }
      run = Run16{};
      above_space = false;
    };
    size_t i = start;
    for (; i + 1 < bytes.size() && total16 < kMaxDocTextUnits; i += 2) {
      const uint16_t u = le16(bytes, i);
      if (text16(u)) {
        if (run.units.empty()) run.begin = i;
        run.units.push_back(u);
        run.end = i + 2;
        run.latin += u < 0x0250;
        above_space = above_space || u > 0x20;
        continue;
      }
      keep(true);
    }
    keep(false);
  }
  // The same bytes read at both alignments: text read one byte off is noise (U+4800 for
  // "H\0"), so of two overlapping runs the one with more Latin units stays.
  std::vector<std::vector<uint16_t>> runs16;
  std::vector<bool> drop1(passes[1].size(), false);
  std::vector<bool> drop0(passes[0].size(), false);
  for (size_t a = 0, b = 0; a < passes[0].size() && b < passes[1].size();) {
    const Run16& r0 = passes[0][a];
    const Run16& r1 = passes[1][b];
    if (r0.end <= r1.begin) {
      ++a;
    } else if (r1.end <= r0.begin) {
      ++b;
    } else {
      if (r1.latin > r0.latin) {
        drop0[a] = true;
      } else {
        drop1[b] = true;
      }
      if (r0.end < r1.end) {
        ++a;
      } else {
        ++b;
      }
    }
  }
  total16 = 0;
  for (size_t pass = 0; pass < 2; ++pass) {
    for (size_t k = 0; k < passes[pass].size(); ++k) {
      if ((pass == 0 ? drop0 : drop1)[k]) continue;
      total16 += passes[pass][k].units.size();
      runs16.push_back(std::move(passes[pass][k].units));
    }
  }
  std::vector<std::vector<uint16_t>> runs8;
  uint64_t total8 = 0;
  {
    const size_t limit = static_cast<size_t>(std::min<uint64_t>(bytes.size(), kMaxRawScan8Bytes));
    std::vector<uint16_t> run;
    size_t letters = 0;
    auto finish = [&]() {
      if (run.size() >= kMinRun8 && letters * 2 >= run.size()) {
        total8 += run.size();
        runs8.push_back(std::move(run));
      }
      run.clear();
      letters = 0;
    };
    for (size_t i = 0; i < limit; ++i) {
      if (text8(bytes[i])) {
        run.push_back(bytes[i]);
        letters += is_letter(bytes[i]);
      } else {
        finish();
      }
    }
    finish();
  }
  const auto& chosen = total8 > total16 ? runs8 : runs16;
  std::vector<std::string> out;
  for (const auto& run : chosen) {
    for (auto& p : word_text_to_paragraphs(run)) {
      if (!blank(p)) out.push_back(std::move(p));
    }
  }
  return out;
}

Result<DocText> salvage_doc_text(Bytes bytes, const CancelFlag& cancel, Notes& notes) {
  DocText out;
  auto raw_whole = [&]() {
    add_note(notes, "salvage.container_damaged_raw_scan");
    add_note(notes, "salvage.text_scan_order_may_differ");
    out.paragraphs = scan_raw_text(bytes);
  };
  const auto cf = cfb::open_compound_file(bytes);
  if (!cf) {
    raw_whole();
    return out;
  }
  // The whole document, however long: salvage reads to the end of what the file holds.
  const auto word_stream = cfb::read_stream_by_name(*cf, "WordDocument", kMaxSalvageInputBytes);
  if (!word_stream) {
    raw_whole();
    out.parts_lost = 1;
    return out;
  }
  const Bytes word(word_stream->bytes);
  if (word_stream->truncated || cf->damaged) add_note(notes, "salvage.stream_partial");
  const uint16_t flags = word.size() >= 12 ? le16(word, 10) : 0;
  if (word.size() >= 12 && le16(word, 0) == kWordIdent && (flags & kFlagEncrypted)) {
    add_note(notes, "salvage.encrypted_not_supported");
    return out;
  }
  const auto table =
      cfb::read_stream_by_name(*cf, (word.size() >= 12 && (flags & kFlagWhichTable)) ? "1Table" : "0Table",
                               kMaxSalvageInputBytes);
  bool holes = false;
  VL_TRY(auto pieces, piece_table_text(word, table, cancel, holes));
  if (pieces) {
    if (holes) add_note(notes, "salvage.stream_partial");
    out.paragraphs = std::move(*pieces);
    return out;
  }
  add_note(notes, "salvage.piece_table_unreadable_text_scan");
  add_note(notes, "salvage.text_scan_order_may_differ");
  out.paragraphs = scan_raw_text(word);
  return out;
}

}  // namespace vl::repair::salvage
