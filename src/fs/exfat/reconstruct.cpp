// Rebuilding an exFAT layout when neither boot sector is usable: the first FAT (fixed
// first entries), the root directory (its allocation bitmap and up-case table entries)
// and the up-case table (its checksum) give candidate geometries, scored by cross-checks.
#include <algorithm>

#include "domain/bytes.h"
#include "fs/common/fat_core.h"
#include "fs/exfat/scan.h"

namespace vl::fs::exfat {

namespace {

// Limits in bytes for the searches below, except the last, which counts directories. They bound
// the time spent on a large source that holds no exFAT volume.
inline constexpr uint64_t kMinVolume = 1024 * 1024;
inline constexpr uint64_t kFatSearch = 64ull * 1024 * 1024;
inline constexpr uint64_t kRootSearch = 256ull * 1024 * 1024;
inline constexpr uint64_t kMaxUpcase = 0x20000;
inline constexpr uint64_t kRootScoreRead = 64 * 1024;
inline constexpr int kMaxScoredDirectories = 16;

// The 32-bit form of the entry set checksum: rotate right by one, then add the byte, wrapping on
// overflow.
uint32_t table_checksum(std::span<const uint8_t> d) {
  uint32_t sum = 0;
  for (uint8_t b : d) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b;
  return sum;
}

}  // namespace

// Finds three landmarks in order, FAT start, root directory and up-case table, then tries each
// cluster size and heap start that fits them. Gives nothing if the FAT or the root is missing; the
// up-case table is optional and only narrows the choice. Positions are relative to base.
std::optional<ExfatLayout> reconstruct_exfat_layout(const BlockSource& src, uint64_t base, uint64_t given) {
  const uint32_t ss = src.sector_size();
  // Sector sizes other than 1024, 2048 and 4096 are treated as 512.
  const unsigned shift = ss == 1024 ? 10 : ss == 2048 ? 11 : ss == 4096 ? 12 : 9;
  const uint64_t sector = uint64_t{1} << shift;
  if (src.len() < base) return std::nullopt;
  const uint64_t available = std::min(src.len() - base, given);
  if (available < kMinVolume) return std::nullopt;

  std::optional<uint64_t> fat_start;
  // The main and backup boot regions take 12 sectors each, so no FAT can begin before sector 24.
  for_each_sector(src, base, 24 * sector, std::min(available, kFatSearch), sector, [&](uint64_t off, auto s) {
    // The first two FAT entries read as one little-endian number: 0xFFFFFFF8, then 0xFFFFFFFF.
    // Returning true continues the search.
    if (le64(s, 0) != 0xFFFFFFFFFFFFFFF8ull) return true;
    fat_start = off;
    return false;
  });
  if (!fat_start) return std::nullopt;

  const uint64_t search_end = std::min(sat_add(*fat_start, kRootSearch), available);
  std::optional<uint64_t> root;
  uint32_t bitmap_cluster = 0, upcase_cluster = 0, upcase_sum = 0;
  uint64_t bitmap_length = 0, upcase_length = 0;
  // A sector is taken as the root only if it holds both a usable bitmap entry and a usable up-case
  // entry before the end marker. The locals are copied out only on success, so a half-matching
  // sector leaves nothing behind.
  for_each_sector(src, base, *fat_start + sector, search_end, sector, [&](uint64_t off, auto s) {
    bool bitmap = false, upcase = false;
    uint32_t bc = 0, uc = 0, us = 0;
    uint64_t bl = 0, ul = 0;
    for (size_t e = 0; e < 16 && (e + 1) * 32 <= s.size(); ++e) {
      const auto d = s.subspan(e * 32, 32);
      const uint8_t t = d[0];
      if (t == 0x00) break;
      if (t == 0x81) {
        if (!bitmap && le64(d, 24) != 0 && le32(d, 20) >= 2 && d[1] < 2) {
          bitmap = true;
          bc = le32(d, 20);
          bl = le64(d, 24);
        }
        continue;
      }
      if (t == 0x82) {
        const uint64_t len = le64(d, 24);
        if (le32(d, 20) >= 2 && len >= 2 && len <= kMaxUpcase) {
          upcase = true;
          uc = le32(d, 20);
          ul = len;
          us = le32(d, 4);
        }
        continue;
      }
      static constexpr uint8_t kPassed[] = {0x83, 0x85, 0xA0, 0xA1, 0xA2, 0xC0, 0xC1, 0xE0, 0xE1};
      if (std::find(std::begin(kPassed), std::end(kPassed), t) != std::end(kPassed)) continue;
      // Types without bit 7 are unused or deleted entries and are passed over; an unlisted type
      // with bit 7 set means ordinary data.
      if (t & 0x80) return true;  // not a directory sector
    }
    if (!bitmap || !upcase) return true;
    root = off;
    bitmap_cluster = bc;
    bitmap_length = bl;
    upcase_cluster = uc;
    upcase_length = ul;
    upcase_sum = us;
    return false;
  });
  if (!root) return std::nullopt;

  std::optional<uint64_t> upcase_pos;
  for_each_sector(src, base, *fat_start + sector, search_end, sector, [&](uint64_t off, auto s) {
    static constexpr uint8_t kStart[] = {0, 0, 1, 0, 2, 0, 3, 0};
    // The cheap test on the first four table entries comes first, so that the whole table is read
    // and summed only for likely sectors.
    if (!std::equal(std::begin(kStart), std::end(kStart), s.begin())) return true;
    auto table = read_volume_bytes(src, base, off, upcase_length);
    if (!table || table_checksum(*table) != upcase_sum) return true;
    upcase_pos = off;
    return false;
  });

  struct Candidate {
    uint64_t cluster_size, heap_start;
  };
  std::optional<ExfatLayout> best;
  int best_score = 0;
  // Covers cluster sizes from one sector up to 2^25 bytes (32 MB).
  for (unsigned s = 0; s <= 25 - shift; ++s) {
    const uint64_t cs = sector << s;
    std::vector<uint64_t> starts;
    if (upcase_pos) {
      // The table's position and cluster number fix the heap start for each cluster size: cluster
      // 3 with 4096-byte clusters puts it 4096 bytes before the table.
      const uint64_t back = uint64_t{upcase_cluster - 2} * cs;
      if (upcase_cluster >= 2 && *upcase_pos >= back) starts.push_back(*upcase_pos - back);
    } else {
      // Without the table the root's cluster number is unknown, so 2 to 66 are tried in turn.
      for (uint64_t g = 2; g <= 66; ++g) {
        const uint64_t back = (g - 2) * cs;
        if (*root >= back) starts.push_back(*root - back);
      }
    }
    for (uint64_t heap : starts) {
      // The heap must follow the FAT, and the root must lie a whole number of clusters into it.
      if (heap <= *fat_start || heap % sector != 0 || heap > *root || (*root - heap) % cs != 0) continue;
      if (heap > available || bitmap_length >= (uint64_t{1} << 61)) continue;
      // One bitmap byte covers 8 clusters, but the space left after the heap start may hold fewer.
      // The length test above keeps the product from overflowing.
      const uint64_t count = std::min(bitmap_length * 8, (available - heap) / cs);
      if (count < 1 || count > 0x3FFFFFFD) continue;
      const uint64_t fat_sectors = *fat_start / sector;
      const uint64_t heap_sectors = heap / sector;
      if (fat_sectors > UINT32_MAX || heap_sectors > UINT32_MAX) continue;
      // Four bytes per cluster plus two reserved entries, rounded up to sectors: 1000 clusters
      // need 4008 bytes, or 8 sectors of 512.
      const uint64_t fat_length = ((count + 2) * 4 + sector - 1) / sector;
      if (heap_sectors < fat_sectors + fat_length) continue;
      if (bitmap_cluster >= count + 2 || upcase_cluster >= count + 2) continue;
      const uint64_t root_index = (*root - heap) / cs;
      if (root_index >= count) continue;

      ExfatLayout l;
      l.volume_length = available / sector;
      l.bytes_per_sector = static_cast<uint32_t>(sector);
      l.bytes_per_cluster = static_cast<uint32_t>(cs);
      l.fat_offset = static_cast<uint32_t>(fat_sectors);
      l.fat_length = static_cast<uint32_t>(fat_length);
      l.cluster_heap_offset = static_cast<uint32_t>(heap_sectors);
      l.cluster_count = static_cast<uint32_t>(count);
      l.root_cluster = static_cast<uint32_t>(root_index + 2);
      // These values cannot be recovered. One FAT and clear flags make the scan use the first FAT
      // and its bitmap.
      l.volume_serial = 0;
      l.fs_revision = 0x0100;
      l.volume_flags = 0;
      l.bytes_per_sector_shift = static_cast<uint8_t>(shift);
      l.sectors_per_cluster_shift = static_cast<uint8_t>(s);
      l.number_of_fats = 1;
      l.percent_in_use = 0xFF;

      // A verified up-case table gives 2 points, correct bitmap bits 2, and each root subdirectory
      // that looks right 1.
      int score = upcase_pos ? 2 : 0;
      const uint64_t bitmap_at = heap + uint64_t{bitmap_cluster - 2} * cs;
      bool bits_ok = true;
      // The bitmap, the up-case table and the root are in use on every volume, so a clear bit at
      // any of them speaks against this geometry.
      for (uint64_t c : {uint64_t{bitmap_cluster}, uint64_t{upcase_cluster}, uint64_t{l.root_cluster}}) {
        auto byte = read_volume_bytes(src, base, bitmap_at + (c - 2) / 8, 1);
        if (!byte || !(((*byte)[0] >> ((c - 2) % 8)) & 1)) {
          bits_ok = false;
          break;
        }
      }
      if (bits_ok) score += 2;
      if (auto dir = read_volume_bytes(src, base, *root, std::min<uint64_t>(cs, kRootScoreRead))) {
        int examined = 0;
        for (size_t at = 0; at + 32 <= dir->size() && examined < kMaxScoredDirectories;) {
          const uint8_t t = (*dir)[at];
          if (t == 0x00) break;
          if (t != 0x85) {
            at += 32;
            continue;
          }
          auto set = parse_exfat_entry_set(std::span(*dir).subspan(at));
          if (!set) {
            at += 32;
            continue;
          }
          at += static_cast<size_t>(set->entry_count) * 32;
          // Only sets with a good checksum are followed, so that stray bytes do not use up the
          // limited number of tries.
          if (!set->is_directory() || !set->checksum_ok) continue;
          ++examined;
          if (set->first_cluster < 2 || set->first_cluster >= count + 2) continue;
          auto sub = read_volume_bytes(src, base, heap + uint64_t{set->first_cluster - 2} * cs, kMaxEntrySetBytes);
          // A directory begins with an end marker when empty, or else with a valid entry set; a
          // wrong cluster size would mostly land on something else.
          if (sub && ((*sub)[0] == 0 || parse_exfat_entry_set(*sub))) ++score;
        }
      }
      // A tie keeps the earlier and so smaller cluster size, and a geometry that scores nothing is
      // never returned.
      if (score > best_score) {
        best_score = score;
        best = l;
      }
    }
  }
  return best;
}

}  // namespace vl::fs::exfat
