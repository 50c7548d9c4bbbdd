/*
 * Rebuilds a compound file's tables in the order in which they depend on each other: the header
 * gives the FAT sectors, the FAT gives the directory and the mini FAT, and the directory's root
 * entry gives the mini stream. Named streams are then read from the finished CompoundFile, large
 * ones through the FAT and small ones through the mini FAT and mini stream. Offsets taken from the
 * file are checked against its size before bytes are read, and most damage only sets a flag.
 */
#include "formats/cfb/compound_file.h"

#include <algorithm>
#include <unordered_set>

#include "domain/bytes.h"
#include "domain/seeded_hash.h"
#include "domain/text.h"

namespace vl::formats::cfb {
namespace {

constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr size_t kHeaderSize = 512;
constexpr size_t kDirectoryEntryBudget = 100'000;

// Rounds up without the overflow that adding b - 1 first could cause.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// The header takes up the first sector's room, so sector 0 starts one sector in: with 512-byte
// sectors, sector 2 lies at 1,536.
uint64_t sector_offset(const CompoundFile& cf, uint64_t sector) { return (sector + 1) * cf.sector_size; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Appends the whole 4-byte entries of one sector of a table (FAT or mini FAT) that lie in the file.
void append_table_sector(const CompoundFile& cf, uint64_t sector, std::vector<uint32_t>& table) {
  const uint64_t at = sector_offset(cf, sector);
  if (at >= cf.file.size()) return;
  const uint64_t avail = std::min<uint64_t>(cf.sector_size, cf.file.size() - at);
  for (uint64_t i = 0; i + 4 <= avail; i += 4) table.push_back(le32(cf.file, at + i));
}

}  // namespace

// Collects the sector numbers from start on, each at most once. With the table {1, kFreeSect,
// kEndOfChain}, bound 3 and start 0, the link of sector 1 is broken: with fallback the chain is 0,
// 1, 2, without it 0, 1, and both are irregular. An empty chain and one stopped by max_length are
// not irregular for that reason.
SectorChain follow_sector_chain(uint64_t bound, std::span<const uint32_t> table, uint32_t start, uint64_t max_length,
                                bool fallback) {
  SectorChain chain;
  // Sectors that the table covers but the file lacks may thus enter the chain, so callers must
  // check each offset against the file's size.
  bound = std::max<uint64_t>(bound, table.size());
  if (start >= kEndOfChain || max_length == 0) return chain;
  // A visited mark per sector: the bound is at most the table length or the sector count,
  // both of which are proportional to the file's size.
  std::vector<bool> visited(static_cast<size_t>(bound), false);
  uint64_t cur = start;
  for (;;) {
    // This one test ends loops, bad start sectors and a fallback that runs past the last sector.
    if (cur >= bound || visited[static_cast<size_t>(cur)]) {
      chain.irregular = true;
      break;
    }
    visited[static_cast<size_t>(cur)] = true;
    chain.sectors.push_back(static_cast<uint32_t>(cur));
    if (chain.sectors.size() >= max_length) break;
    uint64_t next = 0;
    if (cur < table.size() && table[cur] < bound) {
      next = table[cur];
    } else if (cur < table.size() && table[cur] == kEndOfChain) {
      break;
    } else if (fallback) {
      next = cur + 1;
      chain.irregular = true;
    } else {
      chain.irregular = true;
      break;
    }
    if (next > kMaxRegSect) break;
    cur = next;
  }
  return chain;
}

std::optional<CompoundFile> open_compound_file(Bytes file) {
  if (file.size() < kHeaderSize || !std::equal(std::begin(kSignature), std::end(kSignature), file.begin())) {
    return std::nullopt;
  }
  const uint16_t major = le16(file, 26);
  const uint16_t shift = le16(file, 30);
  // Only two pairs are accepted, major version 3 with 512-byte sectors and 4 with 4,096-byte ones.
  // The mini sector shift must be 6, which is the 64 bytes of kMiniSectorSize.
  if (!((major == 3 && shift == 9) || (major == 4 && shift == 12)) || le16(file, 32) != 6) return std::nullopt;

  CompoundFile cf;
  cf.file = file;
  cf.sector_size = uint64_t{1} << shift;
  const uint64_t per_sector = cf.sector_size / 4;
  // The header's sector is not counted: 1,300 bytes in 512-byte sectors round up to 3, which
  // leaves 2. The lower limit of 1 covers a file no longer than one sector.
  cf.sector_count = std::max<uint64_t>(ceil_div(file.size(), cf.sector_size) - 1, 1);
  // The header's count of FAT sectors may be damaged, so it is capped at what the file's size
  // calls for, plus one.
  const uint64_t fat_wanted =
      std::min<uint64_t>(le32(file, 44), std::max<uint64_t>(ceil_div(cf.sector_count, per_sector), 1) + 1);

  std::vector<uint32_t> fat_sectors;
  for (size_t i = 0; i < kHeaderDifatEntries && fat_sectors.size() < fat_wanted; ++i) {
    const uint32_t s = le32(file, 76 + 4 * i);
    if (s != kFreeSect) fat_sectors.push_back(s);
  }

  if (fat_sectors.size() < fat_wanted) {
    // The last entry of a DIFAT sector links to the next, which leaves 127 of 128 in a 512-byte
    // sector. For 300 wanted FAT sectors, 191 lie outside the header, so 2 DIFAT sectors are
    // needed and 3 allowed.
    const uint64_t difat_limit =
        ceil_div(fat_wanted > kHeaderDifatEntries ? fat_wanted - kHeaderDifatEntries : 0, per_sector - 1) + 1;
    std::unordered_set<uint64_t, SeededHash> seen;
    uint64_t cur = le32(file, 68);
    uint64_t followed = 0;
    while (cur <= kMaxRegSect && followed < difat_limit && fat_sectors.size() < fat_wanted) {
      if (!seen.insert(cur).second) break;
      ++followed;
      const uint64_t at = sector_offset(cf, cur);
      if (at >= file.size()) {
        cf.damaged = true;
        break;
      }
      const uint64_t avail = std::min<uint64_t>(cf.sector_size, file.size() - at);
      for (uint64_t i = 0; i < per_sector - 1 && fat_sectors.size() < fat_wanted; ++i) {
        if ((i + 1) * 4 > avail) break;
        const uint32_t s = le32(file, at + 4 * i);
        if (s != kFreeSect) fat_sectors.push_back(s);
      }
      // The link to the next DIFAT sector is in the last four bytes, which a cut-off sector does
      // not have.
      if (avail < cf.sector_size) break;
      cur = le32(file, at + cf.sector_size - 4);
    }
  }

  const uint64_t fat_target = cf.sector_count + per_sector;
  for (uint32_t s : fat_sectors) {
    if (cf.fat.size() >= fat_target) break;
    const uint64_t at = sector_offset(cf, s);
    if (at + cf.sector_size <= file.size()) {
      for (uint64_t i = 0; i < per_sector; ++i) cf.fat.push_back(le32(file, at + 4 * i));
    } else {
      // The filler keeps the entries of later FAT sectors at their right index. A chain that meets
      // it sees a broken link, and with fallback goes on to the next physical sector.
      cf.fat.insert(cf.fat.end(), static_cast<size_t>(per_sector), kFreeSect);
      cf.damaged = true;
    }
  }

  // The shift turns entries into sectors: a 512-byte sector holds 4 entries, so the limit is
  // 25,000 sectors, and a 4,096-byte one holds 32, so it is 3,125.
  const uint64_t dir_limit = kDirectoryEntryBudget >> (shift - 7);
  const SectorChain dir_chain = follow_sector_chain(cf.sector_count, cf.fat, le32(file, 48), dir_limit, true);
  if (dir_chain.irregular) cf.damaged = true;
  for (uint32_t s : dir_chain.sectors) {
    const uint64_t at = sector_offset(cf, s);
    if (at >= file.size()) {
      cf.damaged = true;
      break;
    }
    const uint64_t avail = std::min<uint64_t>(cf.sector_size, file.size() - at);
    // A directory cut off by the end of the file: its whole entries still count.
    if (avail < cf.sector_size) cf.damaged = true;
    for (uint64_t off = 0; off + kDirEntrySize <= avail && cf.entries.size() < kMaxDirectoryEntries;
         off += kDirEntrySize) {
      const uint64_t e = at + off;
      CfbDirEntry entry;
      // The length is in bytes and includes the two-byte terminator: 22 gives 20 bytes of name, or
      // 10 UTF-16 units. The mask drops an odd last byte.
      const uint64_t m = std::min<uint64_t>(le16(file, e + 64), 64);
      if (m >= 2) entry.name = utf16le_bytes_to_utf8(file.subspan(e, (m - 2) & ~uint64_t{1}));
      entry.object_type = file[e + 66];
      entry.starting_sector = le32(file, e + 116);
      entry.stream_size = le32(file, e + 120);
      if (major == 4) entry.stream_size |= static_cast<uint64_t>(le32(file, e + 124)) << 32;
      cf.entries.push_back(std::move(entry));
    }
    if (cf.entries.size() >= kMaxDirectoryEntries) break;
  }
  if (cf.entries.empty()) return std::nullopt;

  const uint32_t first_mini = le32(file, 60);
  // No fallback here: a guessed sector would put unrelated bytes into the mini FAT as links.
  const SectorChain mini_chain =
      follow_sector_chain(cf.sector_count, cf.fat, first_mini, std::min<uint64_t>(cf.sector_count, le32(file, 64)), false);
  for (uint32_t s : mini_chain.sectors) append_table_sector(cf, s, cf.mini_fat);
  if (mini_chain.irregular && first_mini != kEndOfChain) cf.damaged = true;

  // Needs the finished FAT. When the first entry is not a root, the mini stream stays empty and
  // small streams come back truncated.
  if (cf.entries[0].object_type == kTypeRoot && cf.entries[0].stream_size != 0) {
    cf.mini_stream = read_regular_stream(cf, cf.entries[0].starting_sector, cf.entries[0].stream_size).bytes;
  }
  cf.mini_cutoff = std::min<uint64_t>(le32(file, 56), kMaxMiniCutoff);
  return cf;
}

CfbStream read_regular_stream(const CompoundFile& cf, uint32_t start, uint64_t size, uint64_t max_bytes) {
  CfbStream out;
  const uint64_t wanted = std::min(size, max_bytes);
  // The extra sector lets the walk check the link after the last sector needed, so a chain that
  // does not end properly there is still reported.
  const SectorChain chain =
      follow_sector_chain(cf.sector_count, cf.fat, start, ceil_div(wanted, cf.sector_size) + 1, true);
  out.bytes.reserve(static_cast<size_t>(std::min<uint64_t>(wanted, cf.file.size())));
  bool past_end = false;
  for (uint32_t s : chain.sectors) {
    if (out.bytes.size() >= wanted) break;
    const uint64_t at = sector_offset(cf, s);
    if (at >= cf.file.size()) {
      past_end = true;
      break;
    }
    const uint64_t avail = std::min<uint64_t>(cf.sector_size, cf.file.size() - at);
    const uint64_t n = std::min<uint64_t>(avail, wanted - out.bytes.size());
    const auto from = cf.file.begin() + static_cast<std::ptrdiff_t>(at);
    out.bytes.insert(out.bytes.end(), from, from + static_cast<std::ptrdiff_t>(n));
  }
  // Compared with the full size and not with wanted, so a copy cut short by max_bytes counts as
  // truncated too.
  out.truncated = out.bytes.size() < size || chain.irregular || past_end;
  return out;
}

std::optional<CfbStream> read_stream_by_name(const CompoundFile& cf, std::string_view name, uint64_t max_bytes) {
  const auto it = std::find_if(cf.entries.begin(), cf.entries.end(), [&](const CfbDirEntry& e) {
    return e.object_type == kTypeStream && ascii_iequal(e.name, name);
  });
  if (it == cf.entries.end()) return std::nullopt;
  if (it->stream_size >= cf.mini_cutoff) return read_regular_stream(cf, it->starting_sector, it->stream_size, max_bytes);

  CfbStream out;
  const uint64_t wanted = std::min(it->stream_size, kMaxStreamBytes);
  // Only whole mini sectors can be read: a mini stream of 100 bytes has one.
  const uint64_t usable = cf.mini_stream.size() / kMiniSectorSize;
  std::vector<bool> visited(static_cast<size_t>(usable), false);
  uint64_t cur = it->starting_sector;
  while (out.bytes.size() < wanted) {
    // Reached only while bytes are still owed, so a chain that ends exactly at the stream's size
    // is not truncated. Unlike regular streams, a broken mini chain is not continued with the next
    // sector.
    if (cur == kEndOfChain || cur >= usable || visited[static_cast<size_t>(cur)]) {
      out.truncated = true;
      break;
    }
    visited[static_cast<size_t>(cur)] = true;
    const uint64_t n = std::min<uint64_t>(kMiniSectorSize, wanted - out.bytes.size());
    const auto from = cf.mini_stream.begin() + static_cast<std::ptrdiff_t>(cur * kMiniSectorSize);
    out.bytes.insert(out.bytes.end(), from, from + static_cast<std::ptrdiff_t>(n));
    cur = cur < cf.mini_fat.size() ? cf.mini_fat[cur] : kEndOfChain;
  }
  if (out.bytes.size() < it->stream_size) out.truncated = true;
  return out;
}

// Looks at the name alone, so an entry of any object type counts.
bool has_hwp_header_stream(std::span<const CfbDirEntry> entries) {
  return std::any_of(entries.begin(), entries.end(), [](const CfbDirEntry& e) { return ascii_iequal(e.name, "FileHeader"); });
}

}  // namespace vl::formats::cfb
