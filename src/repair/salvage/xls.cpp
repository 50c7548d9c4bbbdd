#include "repair/salvage/xls.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>

#include "domain/bytes.h"
#include "domain/text.h"
#include "formats/cfb/compound_file.h"
#include "repair/salvage/salvage.h"

namespace vl::repair::salvage {

namespace cfb = formats::cfb;
using formats::Bytes;
using formats::find_bytes;

namespace {

constexpr uint16_t kBof = 0x0809, kEof = 0x000A, kDateMode = 0x0022, kFilePass = 0x002F, kBoundSheet = 0x0085,
                   kXf = 0x00E0, kFormat = 0x041E, kSst = 0x00FC, kContinue = 0x003C, kNumber = 0x0203,
                   kRk = 0x027E, kMulRk = 0x00BD, kLabel = 0x0204, kRString = 0x00D6, kLabelSst = 0x00FD,
                   kBoolErr = 0x0205, kFormula = 0x0006, kString = 0x0207, kBlank = 0x0201, kMulBlank = 0x00BE,
                   kRow = 0x0208, kDbCell = 0x00D7, kExtSst = 0x00FF, kDimensions = 0x0200, kWindow2 = 0x023E,
                   kIndex = 0x020B;
constexpr uint8_t kGlobalsBof[8] = {0x09, 0x08, 0x10, 0x00, 0x00, 0x06, 0x05, 0x00};
constexpr uint64_t kCancelPeriod = 256;
constexpr size_t kMaxSstStrings = 2'000'000;
constexpr uint16_t kMaxRecordLength = 8224;
// Of a shared string's option byte only the width, rich-text and extension bits are used.
constexpr uint8_t kSstUnusedOptionBits = 0xF2;
// Records that must read on one after the other before a walk that met bytes which are no
// record goes on from them.
constexpr int kResyncRecords = 4;
constexpr int kResyncKnown = 2;
constexpr uint16_t kBiffColumns = 256;
// How far before the first sheet the records that closed the lost globals are looked for.
constexpr size_t kMaxGlobalsBytesSearched = 1'048'576;
// A worksheet's BOF in BIFF8.
constexpr uint8_t kSheetBof[8] = {0x09, 0x08, 0x10, 0x00, 0x00, 0x06, 0x10, 0x00};

// A record header that a BIFF stream can hold: a type in the range BIFF uses and a length
// within the format's limit. Zero fill and most noise fail it.
bool plausible_record(Bytes b, size_t pos) {
  const uint16_t type = le16(b, pos);
  return type >= 0x0001 && type <= 0x1100 && le16(b, pos + 2) <= kMaxRecordLength;
}

// The lengths that records of the common cell-table and globals types have in BIFF5 to BIFF8
// (at least what the cell reading needs, where the length varies); none for a type not listed.
std::optional<bool> known_record_length(uint16_t type, uint16_t len) {
  switch (type) {
    case kEof: return len == 0;
    case kBof: return len >= 8 && len <= 20;
    case kNumber: return len == 14;
    case kRk:
    case kLabelSst: return len == 10;
    case kBoolErr: return len == 8;
    case kBlank: return len == 6;
    case kRow: return len == 16;
    case kMulRk: return len >= 12 && (len - 6) % 6 == 0;
    case kMulBlank: return len >= 8 && len % 2 == 0;
    case kDbCell: return len >= 4 && len % 2 == 0;
    case kFormula: return len >= 14;
    case kLabel:
    case kRString: return len >= 6;
    case kContinue: return len >= 1;
    case kSst: return len >= 8;
    case kExtSst: return len >= 2 && (len - 2) % 8 == 0;
    case kBoundSheet: return len >= 7;
    case kFormat: return len >= 3;
    case kDimensions: return len == 10 || len == 14;
    case kWindow2: return len == 10 || len == 18;
    case kIndex: return len >= 12;
    default: return std::nullopt;
  }
}

// Whether the record at pos can be one: plausible, and of the length its type has where
// that is known. Bytes read out of step with the records (into a record's data) mostly fail.
bool record_fits(Bytes b, size_t pos) {
  if (!plausible_record(b, pos)) return false;
  return known_record_length(le16(b, pos), le16(b, pos + 2)).value_or(true);
}

// Whether kResyncRecords records that can be ones lie whole one after the other from pos,
// at least kResyncKnown of them of known types and lengths, or fewer that end exactly where
// the bytes do. The data of cell records read out of step often makes plausible headers;
// seldom ones of the right types and lengths.
bool records_read_on(Bytes b, size_t pos) {
  int known = 0;
  for (int n = 0; n < kResyncRecords; ++n) {
    if (pos == b.size()) return n > 0 && known == n;
    if (b.size() - pos < 4 || !record_fits(b, pos)) return false;
    known += known_record_length(le16(b, pos), le16(b, pos + 2)).has_value();
    pos += 4 + size_t{le16(b, pos + 2)};
    if (pos > b.size()) return false;
  }
  return known >= kResyncKnown;
}

// Where the records go on after bytes that are no record (a zeroed or overwritten stretch):
// the first position after pos from which records read on; none when they nowhere do.
Result<std::optional<size_t>> records_resume(Bytes b, size_t pos, const CancelFlag& cancel) {
  for (size_t q = pos + 1; q + 4 <= b.size(); ++q) {
    if ((q - pos) % 65536 == 0) {
      VL_TRY_STATUS(check_cancelled(cancel));
    }
    if (records_read_on(b, q)) return std::optional<size_t>(q);
  }
  return std::optional<size_t>();
}

struct Record {
  uint16_t type = 0;
  Bytes data;
  size_t end = 0;
  bool after_gap = false;  // read where the records went on after bytes that are no record
};

std::optional<Record> record_at(Bytes b, size_t pos) {
  if (pos > b.size() || b.size() - pos < 4) return std::nullopt;
  const uint16_t len = le16(b, pos + 2);
  if (b.size() - pos - 4 < len) return std::nullopt;
  return Record{le16(b, pos), b.subspan(pos + 4, len), pos + 4 + len, false};
}

std::string latin1(Bytes bytes) {
  std::string out;
  for (uint8_t b : bytes) append_utf8(out, b);
  return out;
}

std::string utf16(Bytes bytes) { return utf16le_bytes_to_utf8(bytes.subspan(0, bytes.size() & ~size_t{1})); }

double rk_value(uint32_t rk) {
  double v = 0;
  if (rk & 2) {
    v = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    v = std::bit_cast<double>(static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32);
  }
  if (rk & 1) v /= 100;
  return v;
}

bool builtin_date_format(uint32_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58) ||
         (id >= 71 && id <= 81);
}

// The shared-string table over the SST record and its CONTINUE records.
class SstReader {
 public:
  explicit SstReader(std::vector<Bytes> chunks) : chunks_(std::move(chunks)) {}

  bool byte(uint8_t& out) {
    while (chunk_ < chunks_.size() && pos_ >= chunks_[chunk_].size()) next_chunk();
    if (chunk_ >= chunks_.size()) return false;
    out = chunks_[chunk_][pos_++];
    return true;
  }
  bool u16(uint16_t& out) {
    uint8_t a, b;
    if (!byte(a) || !byte(b)) return false;
    out = static_cast<uint16_t>(a | (b << 8));
    return true;
  }
  bool u32(uint32_t& out) {
    uint16_t a, b;
    if (!u16(a) || !u16(b)) return false;
    out = a | (static_cast<uint32_t>(b) << 16);
    return true;
  }
  bool skip(uint64_t n) {
    while (n > 0) {
      while (chunk_ < chunks_.size() && pos_ >= chunks_[chunk_].size()) next_chunk();
      if (chunk_ >= chunks_.size()) return false;
      const uint64_t take = std::min<uint64_t>(n, chunks_[chunk_].size() - pos_);
      pos_ += take;
      n -= take;
    }
    return true;
  }
  // Characters of one string: a chunk boundary after at least one character brings a fresh
  // option byte.
  bool chars(uint16_t count, bool wide, std::vector<uint16_t>& out) {
    for (uint16_t i = 0; i < count; ++i) {
      if (chunk_ < chunks_.size() && pos_ >= chunks_[chunk_].size()) {
        if (i > 0) {
          next_chunk();
          uint8_t opt;
          if (!byte(opt)) return false;
          wide = opt & 1;
        }
      }
      if (wide) {
        uint16_t u;
        if (!u16(u)) return false;
        out.push_back(u);
      } else {
        uint8_t b;
        if (!byte(b)) return false;
        out.push_back(b);
      }
    }
    return true;
  }
  void start(size_t pos) { pos_ = pos; }

 private:
  void next_chunk() {
    ++chunk_;
    pos_ = 0;
  }
  std::vector<Bytes> chunks_;
  size_t chunk_ = 0;
  size_t pos_ = 0;
};

struct Globals {
  std::vector<std::pair<std::string, std::optional<uint32_t>>> sheets;
  std::vector<std::string> sst;
  std::vector<uint16_t> xf_formats;
  std::unordered_map<uint32_t, bool> custom_dates;
  bool date1904 = false, encrypted = false;
  bool sst_partial = false;  // the string table holds fewer strings than it says
  std::optional<uint64_t> sst_count;  // the strings it says it holds
};

// One string of the table at the reader's place, false where the table runs into damage:
// option bits that no string sets, or a NUL among the characters (zero fill), mean that from
// here on a string's place in the table is unknown, and cells would get the text of another.
bool read_sst_string(SstReader& r, std::vector<uint16_t>& units, std::string& out) {
  uint16_t cch;
  uint8_t opt;
  if (!r.u16(cch) || !r.byte(opt)) return false;
  if (opt & kSstUnusedOptionBits) return false;
  uint16_t runs = 0;
  uint32_t ext = 0;
  if ((opt & 0x08) && !r.u16(runs)) return false;
  if ((opt & 0x04) && !r.u32(ext)) return false;
  units.clear();
  if (!r.chars(cch, opt & 1, units)) return false;
  if (std::find(units.begin(), units.end(), uint16_t{0}) != units.end()) return false;
  if (!r.skip(uint64_t{runs} * 4) || !r.skip(ext)) return false;
  out = utf16_to_utf8(units);
  return true;
}

bool string_record(Bytes b, size_t pos) {
  if (b.size() < 4 || pos > b.size() - 4 || !record_fits(b, pos)) return false;
  const uint16_t type = le16(b, pos);
  return type == kSst || type == kContinue;
}

// The most buckets whose place is tried when the stream's place is looked for, and the most
// records one bucket's strings are read over.
constexpr size_t kBucketsTried = 64;
constexpr size_t kBucketRecords = 8;

// The strings that the EXTSST record's buckets still reach. Each bucket names where one string
// begins, every `dsst`-th of the table, and the bucket's strings follow it, so a string read
// there has its own place in the table even when the table's start is lost. A bucket gives the
// stream offset `ib` and the offset `cb` in the SST or CONTINUE record that holds the string;
// writers differ on whether `ib` is that of the record or of the string, and where the stream
// lies in `bytes` is unknown when the container or the globals are lost: both are the reading
// at which the most of the first buckets find such a record holding a whole string. Places
// the table already holds are kept.
[[nodiscard]] Status fill_sst_from_buckets(Bytes bytes, Bytes extsst, std::vector<std::string>& sst,
                                           const CancelFlag& cancel) {
  if (extsst.size() < 10) return {};
  const uint64_t dsst = le16(extsst, 0);
  const size_t buckets = (extsst.size() - 2) / 8;
  if (dsst == 0) return {};
  std::vector<size_t> records;  // every place that can hold an SST or CONTINUE record
  for (size_t q = 0; q + 4 <= bytes.size(); ++q) {
    if (q % 65536 == 0) VL_TRY_STATUS(check_cancelled(cancel));
    if ((bytes[q] == 0x3C || bytes[q] == 0xFC) && bytes[q + 1] == 0 && string_record(bytes, q)) records.push_back(q);
  }
  if (records.empty()) return {};
  std::vector<uint16_t> units;
  std::string text;
  // The string at `at` of the record at `q`, and the next ones up to `count` of them, each
  // handed to `take`; how many were read.
  const auto read_at = [&](size_t q, size_t at, uint64_t count, auto&& take) {
    std::vector<Bytes> chunks;
    for (size_t r = q; chunks.size() < kBucketRecords && string_record(bytes, r); r += 4 + size_t{le16(bytes, r + 2)}) {
      if (!chunks.empty() && le16(bytes, r) != kContinue) break;
      chunks.push_back(bytes.subspan(r + 4, le16(bytes, r + 2)));
    }
    if (chunks.empty() || at < q + 4 || at >= q + 4 + chunks[0].size()) return uint64_t{0};
    SstReader reader(std::move(chunks));
    reader.start(at - q - 4);
    uint64_t n = 0;
    while (n < count && read_sst_string(reader, units, text)) take(n++, text);
    return n;
  };
  // Votes for (whether ib names the record, the stream's place in the bytes).
  std::map<std::pair<bool, int64_t>, uint64_t> votes;
  for (size_t k = 0; k < std::min(buckets, kBucketsTried); ++k) {
    VL_TRY_STATUS(check_cancelled(cancel));
    const int64_t ib = le32(extsst, 2 + 8 * k);
    const size_t cb = le16(extsst, 6 + 8 * k);
    for (const size_t q : records) {
      if (read_at(q, q + cb, 1, [](uint64_t, const std::string&) {}) == 0) continue;
      ++votes[{true, static_cast<int64_t>(q) - ib}];
      ++votes[{false, static_cast<int64_t>(q + cb) - ib}];
    }
  }
  const auto best = std::max_element(votes.begin(), votes.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (best == votes.end() || best->second < std::min<uint64_t>(2, buckets)) return {};
  const auto [record_named, base] = best->first;
  for (size_t k = 0; k < buckets; ++k) {
    if (k % 256 == 0) VL_TRY_STATUS(check_cancelled(cancel));
    const int64_t ib = le32(extsst, 2 + 8 * k);
    const int64_t cb = le16(extsst, 6 + 8 * k);
    const int64_t q = base + ib - (record_named ? 0 : cb);
    if (q < 0 || static_cast<uint64_t>(q) >= bytes.size() || !string_record(bytes, static_cast<size_t>(q))) continue;
    const uint64_t first = k * dsst;
    if (first >= kMaxSstStrings) break;
    read_at(static_cast<size_t>(q), static_cast<size_t>(q + cb), std::min<uint64_t>(dsst, kMaxSstStrings - first),
            [&](uint64_t i, const std::string& s) {
              const auto index = static_cast<size_t>(first + i);
              if (sst.size() <= index) sst.resize(index + 1);
              if (sst[index].empty()) sst[index] = s;
            });
  }
  return {};
}

// The EXTSST record last before `end` from which the records read on.
std::optional<Record> find_extsst(Bytes bytes, size_t end) {
  std::optional<Record> found;
  const size_t from = end > kMaxGlobalsBytesSearched ? end - kMaxGlobalsBytesSearched : 0;
  for (size_t q = from; q + 4 <= end; ++q) {
    if (le16(bytes, q) != kExtSst || !record_fits(bytes, q)) continue;
    const auto r = record_at(bytes, q);
    if (r && r->end <= end && (r->end == end || record_fits(bytes, r->end))) found = r;
  }
  return found;
}

[[nodiscard]] Status read_sst(const std::vector<Record>& recs, size_t& i, Globals& g, const CancelFlag& cancel) {
  const Bytes first = recs[i].data;
  std::vector<Bytes> chunks{first};
  while (i + 1 < recs.size() && recs[i + 1].type == kContinue && !recs[i + 1].after_gap) {
    chunks.push_back(recs[++i].data);
  }
  const uint64_t count = std::min<uint64_t>(first.size() >= 8 ? le32(first, 4) : 0, kMaxSstStrings);
  SstReader r(std::move(chunks));
  r.start(8);
  std::vector<uint16_t> units;
  std::string text;
  for (uint64_t n = 0; n < count; ++n) {
    if ((n + 1) % kCancelPeriod == 0) {
      if (auto st = check_cancelled(cancel); !st) return st;
    }
    if (!read_sst_string(r, units, text)) break;
    g.sst.push_back(std::move(text));
  }
  g.sst_partial = g.sst.size() < count;
  g.sst_count = count;
  return {};
}

bool has_cells(const SpreadsheetSalvage& s) {
  return std::any_of(s.sheets.begin(), s.sheets.end(), [](const SalvagedSheet& sh) { return !sh.cells.empty(); });
}

}  // namespace

std::optional<std::string> read_xls_string(Bytes data, size_t position, bool biff8) {
  if (position > data.size() || data.size() - position < 2) return std::nullopt;
  const uint16_t count = le16(data, position);
  if (biff8) {
    if (data.size() - position < 3) return std::nullopt;
    const uint8_t opt = data[position + 2];
    const Bytes rest = data.subspan(position + 3);
    if (opt & 1) return utf16(rest.subspan(0, std::min<size_t>(rest.size(), size_t{count} * 2)));
    return latin1(rest.subspan(0, std::min<size_t>(rest.size(), count)));
  }
  const Bytes rest = data.subspan(position + 2);
  return latin1(rest.subspan(0, std::min<size_t>(rest.size(), count)));
}

std::string xls_error_text(uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    default: return "#N/A";
  }
}

Result<SpreadsheetSalvage> salvage_xls(Bytes bytes, bool partial, const CancelFlag& cancel) {
  SpreadsheetSalvage out;
  if (partial) add_note(out.notes, "salvage.stream_partial");
  size_t start = 0;
  // The globals lost with the stream's start (a wiped first sector): the sheets are read from
  // the first worksheet's BOF, with what is left of the string table.
  bool globals_lost = false;
  bool headless = false;  // nor the first sheet's BOF
  if (!(bytes.size() >= 2 && le16(bytes, 0) == kBof)) {
    if (const auto hit = find_bytes(bytes, Bytes(kGlobalsBof), 0)) {
      start = *hit;
    } else if (const auto sheet = find_bytes(bytes, Bytes(kSheetBof), 0)) {
      start = *sheet;
      globals_lost = true;
    } else {
      // The first sheet's BOF is lost too: its cells are read from where the records read on.
      VL_TRY(const auto resume, records_resume(bytes, 0, cancel));
      if (!resume) return out;
      start = *resume;
      globals_lost = true;
      headless = true;
    }
  }
  const bool biff8 = bytes.size() - start >= 6 && le16(bytes, start + 4) == 0x0600;

  std::vector<Record> recs;
  size_t pos = start, globals_end = globals_lost ? start : bytes.size();
  bool damaged = globals_lost, gap = false;
  while (!globals_lost && recs.size() < kMaxGlobalsRecords) {
    if ((recs.size() + 1) % kCancelPeriod == 0) {
      VL_TRY_STATUS(check_cancelled(cancel));
    }
    if (bytes.size() - pos >= 4 && !record_fits(bytes, pos)) {
      VL_TRY(const auto resume, records_resume(bytes, pos, cancel));
      damaged = true;
      if (!resume) break;
      pos = *resume;
      gap = true;
      continue;
    }
    auto r = record_at(bytes, pos);
    if (!r) break;
    // The first sheet's BOF where the globals' EOF should be: the globals end there.
    if (r->type == kBof && !recs.empty()) {
      globals_end = pos;
      break;
    }
    r->after_gap = std::exchange(gap, false);
    recs.push_back(*r);
    pos = r->end;
    if (r->type == kEof) {
      globals_end = r->end;
      break;
    }
  }

  Globals g;
  bool past_gap = false, xf_dropped = globals_lost;
  std::optional<Record> extsst;
  for (size_t i = 0; i < recs.size(); ++i) {
    const Record& r = recs[i];
    const Bytes d = r.data;
    past_gap = past_gap || r.after_gap;
    switch (r.type) {
      case kDateMode: g.date1904 = d.size() >= 2 && le16(d, 0) == 1; break;
      case kFilePass: g.encrypted = true; break;
      case kBoundSheet: {
        const std::optional<uint32_t> offset = d.size() >= 4 ? le32(d, 0) : 0u;
        const bool worksheet = d.size() < 6 || d[5] == 0;
        if (!worksheet || g.sheets.size() >= kMaxBiffSheets) break;
        std::string name;
        if (d.size() > 6) {
          const uint8_t count = d[6];
          if (biff8) {
            if (d.size() > 7) {
              const uint8_t opt = d[7];
              const Bytes rest = d.subspan(8);
              name = (opt & 1) ? utf16(rest.subspan(0, std::min<size_t>(rest.size(), size_t{count} * 2)))
                               : latin1(rest.subspan(0, std::min<size_t>(rest.size(), count)));
            }
          } else {
            const Bytes rest = d.subspan(7);
            name = latin1(rest.subspan(0, std::min<size_t>(rest.size(), count)));
          }
        }
        g.sheets.emplace_back(std::move(name), offset);
        break;
      }
      case kXf:
        // Cells name their format by its place in the list; past a gap in the records that
        // place is unknown, and a number could be shown as a date.
        if (past_gap) {
          xf_dropped = true;
        } else {
          g.xf_formats.push_back(d.size() >= 4 ? le16(d, 2) : 0);
        }
        break;
      case kFormat: {
        if (d.size() < 2) break;
        std::optional<std::string> code;
        if (biff8) {
          code = read_xls_string(d, 2, true);
        } else if (d.size() >= 3) {
          const Bytes rest = d.subspan(3);
          code = latin1(rest.subspan(0, std::min<size_t>(rest.size(), d[2])));
        }
        g.custom_dates[le16(d, 0)] = code && is_date_format(*code);
        break;
      }
      case kSst:
        if (biff8) {
          VL_TRY_STATUS(read_sst(recs, i, g, cancel));
        }
        break;
      case kExtSst: extsst = r; break;
      default: break;
    }
  }
  if (globals_lost && biff8) {
    extsst = find_extsst(bytes, start);
    g.sst_partial = extsst.has_value();
  }
  if (biff8 && g.sst_partial && extsst) {
    // The strings after the table's damage, or all that is left of a table whose start is
    // lost, from the places its index gives.
    VL_TRY_STATUS(fill_sst_from_buckets(bytes, extsst->data, g.sst, cancel));
  }
  if (g.encrypted) {
    add_note(out.notes, "salvage.encrypted_not_supported");
    return out;
  }
  if (!biff8) add_note(out.notes, "salvage.biff5_8bit_text_codepage_unknown");
  if (damaged) add_note(out.notes, "salvage.stream_partial");
  if (g.sst_partial) add_note(out.notes, "salvage.shared_strings_partial");
  if (xf_dropped) add_note(out.notes, "salvage.styles_missing_dates_as_numbers");
  std::vector<bool> xf_date;
  xf_date.reserve(g.xf_formats.size());
  for (uint16_t f : g.xf_formats) {
    const auto it = g.custom_dates.find(f);
    xf_date.push_back(it != g.custom_dates.end() ? it->second : builtin_date_format(f));
  }

  const bool guessed = g.sheets.empty();
  if (guessed) {
    for (size_t n = 1; n <= kMaxBiffSheets; ++n) g.sheets.emplace_back("Sheet" + std::to_string(n), std::nullopt);
  }
  uint64_t counter = 0, formulas = 0, steps = 0;
  size_t scan = globals_end;
  std::optional<size_t> search_limit;
  bool stopped = false;
  auto poll = [&]() -> Status {
    if (++steps % kCancelPeriod == 0) return check_cancelled(cancel);
    return {};
  };
  auto number_or_date = [&](double v, uint16_t xf) -> CellValue {
    if (xf < xf_date.size() && xf_date[xf]) {
      if (auto text = format_excel_date(v, g.date1904)) return DateValue{*text, v, g.date1904};
    }
    return NumberValue{v};
  };

  for (auto& [name, offset] : g.sheets) {
    if (stopped) break;
    std::optional<size_t> bof;
    // The records of a sheet whose BOF is lost begin at the globals' end.
    const bool without_bof = std::exchange(headless, false);
    if (without_bof) bof = globals_end;
    if (!bof && offset) {
      if (auto r = record_at(bytes, *offset); r && r->type == kBof) bof = *offset;
    }
    if (!bof) {
      if (!search_limit || scan < *search_limit) {
        size_t p = scan;
        for (uint64_t n = 0; n < kMaxSheetRecords; ++n) {
          VL_TRY_STATUS(poll());
          const auto r = record_at(bytes, p);
          if (!r) break;
          if (r->type == kBof) {
            bof = p;
            break;
          }
          p = r->end;
        }
      }
      if (bof) {
        add_note(out.notes, "salvage.sheet_offsets_damaged_followed_order");
      } else {
        search_limit = search_limit ? std::min(*search_limit, scan) : scan;
        if (guessed) break;
        ++out.sheets_lost;
        continue;
      }
    }

    SalvagedSheet sheet{name, {}, true};
    bool pending_string = false;
    uint16_t pending_row = 0, pending_col = 0;
    uint32_t depth = 0;
    size_t p = *bof;
    bool first = !without_bof;
    // The cells that the record before the current one gave: bytes that are no record right
    // after it mean that its own bytes may run into the damage.
    size_t cells_before_last = 0;
    auto add = [&](uint16_t row, uint16_t col, CellValue v) {
      // A BIFF sheet has 256 columns: a cell past them comes from damaged bytes.
      if (col >= kBiffColumns) {
        add_note(out.notes, "salvage.cell_outside_excel_limits_skipped");
        return;
      }
      if (!accept_salvaged_cell(sheet, counter, SalvagedCell{std::move(v), row, col}, out.notes)) stopped = true;
    };
    for (uint64_t n = 0; n < kMaxSheetRecords && !stopped; ++n) {
      VL_TRY_STATUS(poll());
      if (p <= bytes.size() && bytes.size() - p >= 4 && !record_fits(bytes, p)) {
        counter -= sheet.cells.size() - cells_before_last;
        sheet.cells.resize(cells_before_last);
        pending_string = false;
        add_note(out.notes, "salvage.stream_partial");
        VL_TRY(const auto resume, records_resume(bytes, p, cancel));
        if (!resume) break;
        p = *resume;
        scan = p;
        continue;
      }
      const auto r = record_at(bytes, p);
      if (!r) break;
      cells_before_last = sheet.cells.size();
      p = r->end;
      scan = p;
      const Bytes d = r->data;
      if (first) {
        first = false;
        continue;
      }
      if (r->type == kBof) {
        if (depth >= kMaxBiffNesting) break;
        ++depth;
        continue;
      }
      if (r->type == kEof) {
        if (depth == 0) {
          sheet.truncated = false;
          break;
        }
        --depth;
        continue;
      }
      if (depth > 0) continue;
      switch (r->type) {
        case kNumber:
          if (d.size() >= 14) {
            const double v = std::bit_cast<double>(le64(d, 6));
            if (std::isfinite(v)) add(le16(d, 0), le16(d, 2), number_or_date(v, le16(d, 4)));
          }
          break;
        case kRk:
          if (d.size() >= 10) {
            // A damaged RK can decode to infinity or NaN; such a value is no number.
            const double v = rk_value(le32(d, 6));
            if (std::isfinite(v)) add(le16(d, 0), le16(d, 2), number_or_date(v, le16(d, 4)));
          }
          break;
        case kMulRk:
          if (d.size() >= 4) {
            const uint16_t row = le16(d, 0), col0 = le16(d, 2);
            const size_t count = d.size() >= 6 ? (d.size() - 6) / 6 : 0;
            for (size_t i = 0; i < count && 6 * i + 10 <= d.size() && !stopped; ++i) {
              const double v = rk_value(le32(d, 4 + 6 * i + 2));
              if (std::isfinite(v)) {
                add(row, static_cast<uint16_t>(col0 + i), number_or_date(v, le16(d, 4 + 6 * i)));
              }
            }
          }
          break;
        case kLabel:
        case kRString:
          if (d.size() >= 6) {
            auto s = read_xls_string(d, 6, biff8);
            if (s && !s->empty()) add(le16(d, 0), le16(d, 2), TextValue{std::move(*s)});
          }
          break;
        case kLabelSst:
          if (d.size() >= 10) {
            const uint32_t index = le32(d, 6);
            if (index < g.sst.size() && !g.sst[index].empty()) add(le16(d, 0), le16(d, 2), TextValue{g.sst[index]});
          }
          break;
        case kBoolErr:
          if (d.size() >= 8) {
            if (d[7] != 0) {
              add(le16(d, 0), le16(d, 2), ErrorValue{xls_error_text(d[6])});
            } else {
              add(le16(d, 0), le16(d, 2), BoolValue{d[6] != 0});
            }
          }
          break;
        case kFormula:
          ++formulas;
          if (d.size() >= 14) {
            const uint16_t row = le16(d, 0), col = le16(d, 2);
            if (d[12] == 0xFF && d[13] == 0xFF) {
              if (d[6] == 0) {
                pending_string = true;
                pending_row = row;
                pending_col = col;
              } else if (d[6] == 1) {
                add(row, col, BoolValue{d[8] != 0});
              } else if (d[6] == 2) {
                add(row, col, ErrorValue{xls_error_text(d[8])});
              }
            } else {
              const double v = std::bit_cast<double>(le64(d, 6));
              if (std::isfinite(v)) add(row, col, number_or_date(v, le16(d, 4)));
            }
          }
          break;
        case kString:
          if (pending_string) {
            auto s = read_xls_string(d, 0, biff8);
            if (s && !s->empty()) add(pending_row, pending_col, TextValue{std::move(*s)});
          }
          pending_string = false;
          break;
        default: break;
      }
    }
    sort_and_dedupe_cells(sheet);
    if (sheet.truncated) add_note(out.notes, "salvage.sheet_truncated_partial_rows");
    if (sheet.cells.empty() && !guessed) ++out.sheets_lost;
    out.sheets.push_back(std::move(sheet));
  }
  if (formulas > 0) add_note(out.notes, "salvage.formulas_values_only");
  add_note(out.notes, "salvage.macros_not_kept");
  return out;
}

namespace {

constexpr uint64_t kCfbHeaderBytes = 512;
// Chain searches over the whole file, at most: each looks at every sector once.
constexpr uint64_t kMaxSectorSearches = 4096;

// Whether records read on from `pos` over the whole of `b` stay plausible, and at least one
// of them ends beyond `junction` (the first byte of the sector being tried).
bool records_continue(Bytes b, size_t pos, size_t junction) {
  bool crossed = false;
  while (b.size() - pos >= 4) {
    if (!plausible_record(b, pos)) return false;
    const size_t end = pos + 4 + size_t{le16(b, pos + 2)};
    if (end > b.size()) return crossed || end > junction;
    crossed = crossed || end > junction;
    pos = end;
  }
  return crossed;
}

// The Workbook stream laid end to end from the container's sectors by following its records,
// without the directory or the allocation table: from the sector that opens with the globals
// BOF, each next sector is the one after it when the records read on across the seam, else
// the first unused sector across which they do. It ends where no sector continues them.
Result<std::optional<std::vector<uint8_t>>> workbook_stream_from_records(Bytes bytes, const CancelFlag& cancel) {
  constexpr std::optional<std::vector<uint8_t>> kNone;
  static constexpr uint8_t kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (bytes.size() <= kCfbHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return kNone;
  uint64_t sector = 512;
  if (const uint16_t shift = le16(bytes, 30); shift == 12) sector = 4096;
  const uint64_t sectors = (bytes.size() - kCfbHeaderBytes + sector - 1) / sector;
  const auto sector_bytes = [&](uint64_t i) {
    const uint64_t at = kCfbHeaderBytes + i * sector;
    return bytes.subspan(static_cast<size_t>(at), static_cast<size_t>(std::min<uint64_t>(sector, bytes.size() - at)));
  };
  std::optional<uint64_t> first;
  for (size_t from = kCfbHeaderBytes; !first;) {
    const auto hit = find_bytes(bytes, Bytes(kGlobalsBof), from);
    if (!hit) break;
    if ((*hit - kCfbHeaderBytes) % sector == 0) first = (*hit - kCfbHeaderBytes) / sector;
    from = *hit + 1;
  }
  if (!first) return kNone;
  std::vector<bool> used(static_cast<size_t>(sectors), false);
  std::vector<uint8_t> stream;
  const Bytes start = sector_bytes(*first);
  stream.assign(start.begin(), start.end());
  used[static_cast<size_t>(*first)] = true;
  uint64_t current = *first;
  size_t pos = 0;
  uint64_t searches = 0;
  std::vector<uint8_t> trial;
  while (true) {
    VL_TRY_STATUS(check_cancelled(cancel));
    while (stream.size() - pos >= 4 && plausible_record(stream, pos) &&
           pos + 4 + size_t{le16(stream, pos + 2)} <= stream.size()) {
      pos += 4 + size_t{le16(stream, pos + 2)};
    }
    if (stream.size() - pos >= 4 && !plausible_record(stream, pos)) break;  // the records end here
    const auto continues = [&](uint64_t candidate) {
      const Bytes next = sector_bytes(candidate);
      trial.assign(stream.begin() + static_cast<std::ptrdiff_t>(pos), stream.end());
      const size_t junction = trial.size();
      trial.insert(trial.end(), next.begin(), next.end());
      return records_continue(trial, 0, junction);
    };
    std::optional<uint64_t> next;
    if (current + 1 < sectors && !used[static_cast<size_t>(current + 1)] && continues(current + 1)) {
      next = current + 1;
    } else if (searches++ < kMaxSectorSearches) {
      for (uint64_t c = 0; c < sectors && !next; ++c) {
        if (c % 1024 == 0) {
          VL_TRY_STATUS(check_cancelled(cancel));
        }
        if (!used[static_cast<size_t>(c)] && continues(c)) next = c;
      }
    }
    if (!next) break;
    const Bytes add = sector_bytes(*next);
    stream.insert(stream.end(), add.begin(), add.end());
    used[static_cast<size_t>(*next)] = true;
    current = *next;
  }
  stream.resize(pos);
  return std::optional<std::vector<uint8_t>>{std::move(stream)};
}

size_t cell_count(const SpreadsheetSalvage& s) {
  size_t n = 0;
  for (const SalvagedSheet& sheet : s.sheets) n += sheet.cells.size();
  return n;
}

}  // namespace

Result<SpreadsheetSalvage> salvage_xls_file(Bytes bytes, const CancelFlag& cancel) {
  std::optional<SpreadsheetSalvage> from_stream;
  if (const auto cf = cfb::open_compound_file(bytes)) {
    auto stream = cfb::read_stream_by_name(*cf, "Workbook", kMaxSalvageInputBytes);
    if (!stream) stream = cfb::read_stream_by_name(*cf, "Book", kMaxSalvageInputBytes);
    if (stream) {
      const bool partial = stream->truncated || cf->damaged;
      VL_TRY(auto read, salvage_xls(Bytes(stream->bytes), partial, cancel));
      if (!partial) return read;
      from_stream = std::move(read);
    }
  }
  // A damaged directory or allocation table: the stream is laid out again from its records,
  // and failing that the records are looked for in the whole input. The reading that keeps
  // the most cells wins.
  VL_TRY(auto rebuilt, workbook_stream_from_records(bytes, cancel));
  if (rebuilt) {
    VL_TRY(auto read, salvage_xls(Bytes(*rebuilt), true, cancel));
    if (has_cells(read) && (!from_stream || cell_count(read) > cell_count(*from_stream))) {
      add_note(read.notes, "salvage.stream_rebuilt_from_records");
      from_stream = std::move(read);
    }
  }
  if (from_stream && has_cells(*from_stream)) return std::move(*from_stream);
  auto result = salvage_xls(bytes, true, cancel);
  if (result) add_note(result->notes, "salvage.container_damaged_raw_scan");
  return result;
}

}  // namespace vl::repair::salvage
