// Compound files (OLE2): the length from the highest sector the allocation tables use and
// the kind from the directory's stream names; Outlook stores from their CRC-guarded header.
#include <algorithm>
#include <string>
#include <vector>

#include "carving/families/families.h"
#include "carving/families/walk_helpers.h"
#include "carving/families/walkers.h"
#include "domain/text.h"

namespace vl::carving {

namespace {

inline constexpr uint64_t kCfbMaxFatEntries = 16'777'216;
// Also bounds a directory chain that loops back on itself.
inline constexpr uint64_t kCfbMaxDirSectors = 4096;
inline constexpr uint64_t kCfbMaxDirEntries = 100'000;
inline constexpr uint32_t kFree = 0xFFFF'FFFFu;
// Values from here up are markers, such as end of chain or free, and never sector numbers to
// follow.
inline constexpr uint32_t kFirstSpecial = 0xFFFF'FFFAu;
// Streams smaller than this are stored in 64-byte pieces inside the mini stream, not in sectors of
// their own.
inline constexpr uint64_t kMiniStreamCutoff = 4096;

struct DirEntry {
  std::string name;
  uint32_t start = 0;
  uint32_t size = 0;
};

// The header takes up the first sector-sized slot, so sector 0 starts at s.
uint64_t sector_pos(uint64_t n, uint64_t s) { return (n + 1) * s; }


// The bytes of a stream from its start, read through its chain (or the mini stream's).
std::optional<std::vector<uint8_t>> read_stream_head(BoundedReader& reader, const std::vector<uint32_t>& fat,
                                                     const std::vector<DirEntry>& dir, const DirEntry& e, uint64_t s,
                                                     uint64_t want) {
  if (e.size < kMiniStreamCutoff) {
    if (dir.empty()) return std::nullopt;
    // The start of a small stream counts 64-byte units within the mini stream. With 512-byte
    // sectors, a start of 10 is byte 640, which is sector 1 of that stream's chain at offset 128.
    const uint64_t byte = uint64_t{e.start} * 64;
    uint64_t index = byte / s;
    if (index >= fat.size()) return std::nullopt;  // no chain is longer than the FAT
    // The first directory entry is the root, and its start sector begins the chain that holds the
    // mini stream.
    uint32_t sec = dir.front().start;
    while (index-- > 0) {
      if (sec >= fat.size()) return std::nullopt;
      sec = fat[sec];
    }
    if (sec >= kFirstSpecial) return std::nullopt;
    const uint64_t within = byte % s;
    // The next sector of the chain can lie anywhere, so the read stops at the end of this one and
    // may return less than was wanted.
    return reader.read_bytes(sector_pos(sec, s) + within, std::min(want, s - within));
  }
  // Reads straight on from the start sector without following the chain. The one caller asks for
  // at most 32 bytes, which fit in any sector.
  return reader.read_bytes(sector_pos(e.start, s), want);
}

}  // namespace

// The header holds the first 109 FAT sector numbers, at bytes 76 to 511. Free slots are skipped,
// so the result can be shorter than fat_sectors even when the count is below 109; resolve_ole2
// checks the total.
std::vector<uint32_t> collect_header_difat(std::span<const uint8_t> header, uint32_t fat_sectors) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < 109 && out.size() < fat_sectors; ++i) {
    const uint32_t v = walk::le32(header, 76 + i * 4);
    if (v != kFree) out.push_back(v);
  }
  return out;
}

// Reads the directory through its FAT chain and picks the kind by stream name. An unreadable
// directory and one without a known name both give nothing, and resolve_ole2 then reports the
// plain kind.
std::optional<std::string> classify_ole2(BoundedReader& reader, const std::vector<uint32_t>& fat, uint32_t dir_start,
                                         uint64_t s) {
  std::vector<DirEntry> entries;
  uint64_t seen = 0;
  uint32_t sec = dir_start;
  // End markers are far larger than any FAT allowed by the entry limit, so the size test also ends
  // the chain normally.
  for (uint64_t n = 0; n < kCfbMaxDirSectors && sec < fat.size() && seen <= kCfbMaxDirEntries; ++n) {
    auto bytes = reader.read_bytes(sector_pos(sec, s), s);
    if (!bytes) return std::nullopt;
    for (uint64_t at = 0; at + 128 <= s; at += 128) {
      ++seen;
      const auto entry = std::span(*bytes).subspan(static_cast<size_t>(at), 128);
      const uint16_t name_len = walk::le16(entry, 64);
      if (entry[66] == 0 || name_len <= 1) continue;
      // The stored name length counts bytes and includes the two-byte terminator. "Book" is stored
      // as 10, so 8 bytes are decoded; a length above the 64-byte field is cut to it.
      const size_t take = std::min<size_t>(name_len, 64) / 2 * 2;
      const size_t chars = take >= 2 ? take - 2 : 0;
      entries.push_back({utf16le_bytes_to_utf8(entry.first(chars)), walk::le32(entry, 116), walk::le32(entry, 120)});
    }
    sec = fat[sec];
  }
  auto named = [&](std::string_view n) {
    return std::find_if(entries.begin(), entries.end(), [&](const DirEntry& e) { return e.name == n; });
  };
  // The name FileHeader alone is not proof, so the stream's first bytes are read too, and a failed
  // check is stated in the kind.
  if (auto fh = named("FileHeader"); fh != entries.end()) {
    auto head = read_stream_head(reader, fat, entries, *fh, s, std::min<uint64_t>(fh->size, 32));
    if (head && head->size() >= 17 && walk::bytes_equal(*head, 0, "HWP Document File")) return "kind:hwp";
    return "kind:ole2:hwp_signature_unverified";
  }
  if (named("__properties_version1.0") != entries.end() ||
      std::any_of(entries.begin(), entries.end(), [](const DirEntry& e) { return e.name.starts_with("__substg1.0_"); })) {
    return "kind:ole2:msg";
  }
  if (named("WordDocument") != entries.end()) return "kind:ole2:doc";
  if (named("Workbook") != entries.end() || named("Book") != entries.end()) return "kind:ole2:xls";
  if (named("PowerPoint Document") != entries.end()) return "kind:ole2:ppt";
  return std::nullopt;
}

// The format has no length field, so the end is taken from the highest sector in use: the sectors
// of the FAT, those listing the FAT, and the last FAT entry that is not free.
std::optional<Resolution> resolve_ole2(const SignatureRow&, BoundedReader& reader) {
  auto h = reader.read_bytes(0, 512);
  if (!h) return std::nullopt;
  const uint16_t major = walk::le16(*h, 26);
  const uint16_t shift = walk::le16(*h, 30);
  const uint32_t fat_sectors = walk::le32(*h, 44);
  // Version 3 goes with 512-byte sectors and version 4 with 4096-byte ones. The other tests are
  // the byte-order mark and the 64-byte mini sector size (shift 6).
  if (!((major == 3 && shift == 9) || (major == 4 && shift == 12)) || walk::le16(*h, 28) != 0xFFFE ||
      walk::le16(*h, 32) != 6 || fat_sectors == 0) {
    return std::nullopt;
  }
  const uint64_t s = uint64_t{1} << shift;
  // Checked before any table is built, because the sector count comes straight from the header.
  if (uint64_t{fat_sectors} * s / 4 > kCfbMaxFatEntries) return std::nullopt;
  std::vector<uint32_t> fat_secs = collect_header_difat(*h, fat_sectors);
  uint64_t highest = 0;
  if (fat_secs.size() < fat_sectors) {
    // Each extra listing sector holds FAT sector numbers and, in its last four bytes, the number
    // of the next such sector. At 512 bytes that is 127 numbers, so 300 FAT sectors need (191 +
    // 126) / 127 = 2 of them.
    const uint64_t per = s / 4 - 1;
    const uint64_t needed = fat_sectors <= 109 ? 0 : (fat_sectors - 109 + per - 1) / per;
    const uint64_t limit_n = std::max<uint64_t>(1, std::min<uint64_t>(walk::le32(*h, 72), needed));
    uint32_t next = walk::le32(*h, 68);
    // The read count ends a chain that loops; it allows one sector more than the computed number.
    for (uint64_t read = 0; fat_secs.size() < fat_sectors && next < 0xFFFF'FFFEu && read < limit_n + 1; ++read) {
      auto d = reader.read_bytes(sector_pos(next, s), s);
      if (!d) return std::nullopt;
      highest = std::max<uint64_t>(highest, next);
      for (uint64_t i = 0; i < per && fat_secs.size() < fat_sectors; ++i) {
        const uint32_t v = walk::le32(*d, static_cast<size_t>(i * 4));
        if (v != kFree) fat_secs.push_back(v);
      }
      next = walk::le32(*d, static_cast<size_t>(s - 4));
    }
  }
  if (fat_secs.size() != fat_sectors) return std::nullopt;
  std::vector<uint32_t> fat;
  // The reservation is also capped by what the available bytes could hold, so a large declared
  // count does not claim memory for itself.
  fat.reserve(static_cast<size_t>(std::min<uint64_t>(uint64_t{fat_sectors} * s / 4, reader.limit() / 4 + 1)));
  for (uint32_t n : fat_secs) {
    // Sector n ends at (n + 2) * s, one slot for the header and one for the sector itself.
    if ((uint64_t{n} + 2) * s > reader.limit()) {
      Resolution r = truncated_resolution(reader.limit(), FileKind::Unknown, "fat_beyond_available");
      r.evidence.emplace_back("kind:ole2");
      return r;
    }
    auto d = reader.read_bytes(sector_pos(n, s), s);
    if (!d) return std::nullopt;
    for (uint64_t i = 0; i < s / 4; ++i) fat.push_back(walk::le32(*d, static_cast<size_t>(i * 4)));
    highest = std::max<uint64_t>(highest, n);
  }
  // Entry i describes sector i, so the last entry not marked free is the highest sector the FAT
  // has in use.
  for (size_t i = fat.size(); i-- > 0;) {
    if (fat[i] != kFree) {
      highest = std::max<uint64_t>(highest, i);
      break;
    }
  }
  const bool consistent =
      std::all_of(fat.begin(), fat.end(), [&](uint32_t v) { return v >= kFirstSpecial || v < fat.size(); });
  // With 512-byte sectors and 99 as the highest, the file ends at 101 * 512 = 51,712.
  const uint64_t end = (highest + 2) * s;
  if (end > reader.limit()) {
    Resolution r = truncated_resolution(reader.limit(), FileKind::Unknown, "sectors_beyond_available");
    r.evidence.emplace_back("kind:ole2");
    return r;
  }
  Resolution r = new_resolution(end, consistent ? Confidence::Medium : Confidence::Low, FileKind::Unknown,
                                "cfb_fat_max_sector");
  add_evidence(r, classify_ole2(reader, fat, walk::le32(*h, 48), s).value_or("kind:ole2"));
  if (!consistent) add_warning(r, "fat_inconsistent");
  add_warning(r, "trailing_free_sectors_may_be_cut");
  return r;
}

// The header stores the file's length, so nothing beyond the first 512 bytes is read.
std::optional<Resolution> resolve_pst(const SignatureRow&, BoundedReader& reader) {
  auto h = reader.read_bytes(0, 512);
  if (!h || (*h)[8] != 'S' || ((*h)[9] != 'M' && (*h)[9] != 'O')) return std::nullopt;
  const std::string tag = (*h)[9] == 'M' ? "kind:pst" : "kind:ost";
  const uint16_t version = walk::le16(*h, 10);
  uint64_t file_end = 0;
  const bool ansi = version == 14 || version == 15;
  // Versions 14 and 15 keep the length as 32 bits at offset 168; versions 23 to 40 keep 64 bits at
  // offset 184. Other versions are refused, since the place of the field would be unknown.
  if (ansi) file_end = walk::le32(*h, 168);
  else if (version >= 23 && version <= 40) file_end = walk::le64(*h, 184);
  else return std::nullopt;
  // A length smaller than the header just read cannot be right.
  if (file_end < 512) return std::nullopt;
  // The header CRC runs the zlib table from 0 without the final inversion; zlib computes
  // ~update(~seed), so seeding with all ones and inverting gives update(0).
  const uint32_t crc = ~walk::crc32_of(std::span(*h).subspan(8, 471), 0xFFFF'FFFFu);
  const bool crc_ok = crc == walk::le32(*h, 4);
  if (file_end > reader.limit()) {
    Resolution r = truncated_resolution(reader.limit(), FileKind::Pst, "file_eof_beyond_available");
    r.evidence.push_back(tag);
    return r;
  }
  // The length is used even when the CRC fails, with Medium confidence and a warning.
  Resolution r = new_resolution(file_end, crc_ok ? Confidence::High : Confidence::Medium, FileKind::Pst,
                                "header_ib_file_eof");
  add_evidence(r, tag);
  add_evidence(r, ansi ? "ansi" : "unicode");
  if (crc_ok) add_evidence(r, "header_crc_ok");
  else add_warning(r, "header_crc_mismatch");
  return r;
}

}  // namespace vl::carving
