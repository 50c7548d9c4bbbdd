// Rebuilding the geometry of a FAT volume whose boot sectors are lost: two identical FAT
// copies give the FAT position and size; directory clusters that begin with "." and ".."
// vote for the cluster size and the start of the data area.
#include <algorithm>
#include <cstring>
#include <map>

#include "domain/bytes.h"
#include "fs/common/fat_core.h"
#include "fs/fat/dirent.h"
#include "fs/fat/scan.h"

namespace vl::fs::fat {

namespace {

// Limits two searches separately: the one for FAT copies from the volume start, and the one for
// directory heads from the end of the FATs.
inline constexpr uint64_t kSearchBytes = 256ull * 1024 * 1024;
// Each new signature is compared with the stored ones, so this bounds the work as well as the
// memory.
inline constexpr size_t kMaxSignatures = 4'095;
inline constexpr size_t kMaxHeads = 256;
inline constexpr uint64_t kCompareSectors = 16;
// Room for 512 entries of 32 bytes. Serves as a tie-break between votes and as the assumed root
// size when no directory head was found.
inline constexpr uint64_t kStandardRootBytes = 16'384;
// 65535 entries of 32 bytes, the most a 16-bit root entry count can express.
inline constexpr uint64_t kMaxRootBytes = 2'097'120;

// The first byte of a FAT repeats the media descriptor, which is 0xF0 or 0xF8 to 0xFF.
bool media_value(uint8_t b) { return b == 0xF0 || b >= 0xF8; }

struct FatSignature {
  uint64_t offset = 0;
  std::array<uint8_t, 64> head{};
  uint8_t bits = 0;  // 4 FAT32, 2 FAT16, 1 FAT12
};

// One sector can fit several types, so the result is a set. F8 FF FF FF gives 3 (FAT16 and FAT12),
// while F8 FF FF 0F FF FF FF 0F gives 5 (FAT32 and FAT12). Needs at least 8 bytes.
uint8_t type_bits(std::span<const uint8_t> s) {
  uint8_t bits = 0;
  if (media_value(s[0]) && s[1] == 0xFF && s[2] == 0xFF && s[3] == 0x0F) {
    const uint32_t v = le32(s, 4);
    if (v >= 0x0FFFFFF8 && v <= 0x0FFFFFFF) bits |= 4;
  }
  // The mask drops the top two bits of the second FAT16 entry, which hold the clean-shutdown and
  // disk-error flags and may differ from volume to volume.
  if (!(bits & 4) && s[1] == 0xFF && (le16(s, 2) & 0x3FFF) >= 0x3FF8) bits |= 2;
  if (s[1] == 0xFF && s[2] == 0xFF) bits |= 1;
  return bits;
}

struct DirectoryHead {
  uint64_t offset = 0;
  uint32_t dot = 0;
  uint32_t dotdot = 0;
};

}  // namespace

// Offsets in the returned layout are relative to base. Gives nullopt when no pair of FAT copies
// turns up or when the sizes derived from it do not fit the available bytes.
std::optional<FatLayout> reconstruct_fat_layout(const BlockSource& src, uint64_t base, uint64_t avail) {
  const uint32_t ss = src.sector_size();
  // A source sector size that is no power of two from 512 to 4096 is replaced by 512.
  const uint64_t sector = (ss >= 512 && ss <= 4096 && (ss & (ss - 1)) == 0) ? ss : 512;
  if (base > src.len()) return std::nullopt;
  avail = std::min(avail, src.len() - base);
  if (avail < 64 * sector) return std::nullopt;

  // Two identical FAT copies.
  std::vector<FatSignature> sigs;
  std::optional<std::pair<FatSignature, FatSignature>> pair;
  std::vector<uint8_t> a, b;
  for_each_sector(src, base, 0, std::min(avail, kSearchBytes), sector, [&](uint64_t off, std::span<const uint8_t> s) {
    if (!media_value(s[0])) return true;
    const uint8_t bits = type_bits(s);
    if (bits == 0) return true;
    FatSignature sig;
    sig.offset = off;
    sig.bits = bits;
    std::memcpy(sig.head.data(), s.data(), 64);
    for (const FatSignature& e : sigs) {
      // The stored 64 bytes are compared first, which spares disk reads for sectors that cannot
      // match.
      if ((e.bits & bits) == 0 || e.head != sig.head) continue;
      const uint64_t d = off - e.offset;
      if (d < sector) continue;
      // The comparison stops where the second copy begins: copies 9 sectors apart are compared
      // over 9 sectors, not 16.
      const uint64_t n = std::min<uint64_t>(kCompareSectors, d / sector) * sector;
      a.resize(static_cast<size_t>(n));
      b.resize(static_cast<size_t>(n));
      // A failed read just rules out this pair; the sector can still match another signature or be
      // stored as a first copy.
      if (!read_exact_at(src, base + e.offset, a) || !read_exact_at(src, base + off, b) || a != b) continue;
      pair.emplace(e, sig);
      return false;
    }
    sigs.push_back(sig);
    return sigs.size() < kMaxSignatures;
  });
  if (!pair) return std::nullopt;
  const uint64_t fat1 = pair->first.offset;
  // The copies lie back to back, so their distance is the size of one. Offsets 16384 and 528384
  // give 512000 bytes and an end of the FATs at 1040384.
  const uint64_t fat_bytes = pair->second.offset - fat1;
  const uint8_t bits = pair->first.bits & pair->second.bits;
  uint64_t fats_end;
  if (!add_ok(fat1, 2 * fat_bytes, fats_end) || fats_end >= avail || fat_bytes % sector != 0) return std::nullopt;
  const bool fat32 = (bits & 4) != 0;

  // Directory heads.
  std::vector<DirectoryHead> heads;
  const uint64_t dir_end = std::min(sat_add(fats_end, kSearchBytes), avail);
  for_each_sector(src, base, fats_end, dir_end, sector, [&](uint64_t off, std::span<const uint8_t> s) {
    const auto dot = FatDirEntry::decode(s.first(32));
    const auto dotdot = FatDirEntry::decode(s.subspan(32, 32));
    // 0xC8 covers the volume-label bit and the two highest attribute bits, none of which belongs
    // on a dot entry.
    auto ok = [](const FatDirEntry& e) { return e.is_directory() && (e.attributes & 0xC8) == 0; };
    if (!dot.is_dot() || !dotdot.is_dotdot() || !ok(dot) || !ok(dotdot)) return true;
    const FatType t = fat32 ? FatType::Fat32 : FatType::Fat16;
    const uint32_t d = dot.first_cluster(t);
    const uint32_t p = dotdot.first_cluster(t);
    // Data clusters start at 2, and a directory cannot be its own parent.
    if (d < 2 || d == p) return true;
    heads.push_back(DirectoryHead{off, d, p});
    return heads.size() < kMaxHeads;
  });

  // Votes for (cluster size, data start).
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> votes;
  // A head in cluster "dot" puts the data start (dot - 2) clusters before it. For a head at
  // 1064960 with dot 5, clusters of 8192 give 1040384 and clusters of 4096 give 1052672; if the
  // FATs end at 1040384 on FAT32, just the first gets votes.
  for (const DirectoryHead& h : heads) {
    for (uint64_t s = sector; s <= kMaxFatClusterSize; s *= 2) {
      const uint64_t back = uint64_t{h.dot - 2} * s;
      if (h.offset < back) continue;
      const uint64_t start = h.offset - back;
      bool accept;
      // FAT32 data follows the FATs directly. FAT12 and FAT16 have a fixed root between them, so
      // the gap must be non-empty, in whole sectors and no larger than the largest root plus one
      // sector.
      if (fat32) {
        accept = start == fats_end;
      } else {
        accept = start > fats_end && (start - fats_end) % sector == 0 && start - fats_end <= sector + kMaxRootBytes;
      }
      if (accept) votes[{s, start}] += 2;
    }
  }
  // A guess gains one more vote for each head whose parent, placed by that guess, is itself a
  // known head. A parent below 2 is skipped, as the root has no such cluster number.
  for (auto& [key, count] : votes) {
    for (const DirectoryHead& h : heads) {
      if (h.dotdot < 2) continue;
      const uint64_t at = key.second + uint64_t{h.dotdot - 2} * key.first;
      if (std::any_of(heads.begin(), heads.end(), [&](const DirectoryHead& o) { return o.offset == at; })) ++count;
    }
  }

  uint64_t cluster_size = 0;
  uint64_t start = 0;
  if (!votes.empty()) {
    // More votes win, then a root of the standard size, then the smaller cluster.
    auto better = [&](const auto& x, const auto& y) {  // x better than y
      if (x.second != y.second) return x.second > y.second;
      const bool xs = x.first.second == fats_end + kStandardRootBytes;
      const bool ys = y.first.second == fats_end + kStandardRootBytes;
      if (xs != ys) return xs;
      return x.first.first < y.first.first;
    };
    auto best = votes.begin();
    for (auto it = votes.begin(); it != votes.end(); ++it) {
      if (better(*it, *best)) best = it;
    }
    cluster_size = best->first.first;
    start = best->first.second;
  } else {
    start = fat32 ? fats_end : fats_end + kStandardRootBytes;
    if (start >= avail) return std::nullopt;
    const uint64_t entry_bits = fat32 ? 32 : ((bits & 2) ? 16 : 12);
    const uint64_t entries = fat_bytes * 8 / entry_bits;
    // Takes the smallest cluster size whose clusters, plus the two reserved entries, fit in the
    // FAT. With 128000 entries and 1 GiB of data, 8192 needs 131074 and fails, while 16384 needs
    // 65538 and is taken.
    for (uint64_t s = sector; s <= 65'536; s *= 2) {
      if ((avail - start) / s + 2 <= entries) {
        cluster_size = s;
        break;
      }
    }
    if (cluster_size == 0) return std::nullopt;
  }
  if (start >= avail) return std::nullopt;
  const uint64_t clusters = (avail - start) / cluster_size;
  FatType type;
  uint64_t entries;
  if (fat32) {
    type = FatType::Fat32;
    entries = fat_bytes / 4;
  } else if (bits & 2) {
    // The first bytes fit both types here, so the cluster count decides.
    if (clusters < kFat12MaxClusters && (bits & 1)) {
      type = FatType::Fat12;
      entries = 2 * fat_bytes / 3;
    } else {
      type = FatType::Fat16;
      entries = fat_bytes / 2;
    }
  } else {
    type = FatType::Fat12;
    entries = 2 * fat_bytes / 3;
  }
  // The first two FAT entries stand for no cluster. The guard keeps the subtraction from wrapping
  // for a tiny FAT.
  const uint64_t count = std::min(clusters, entries < 2 ? 0 : entries - 2);
  if (count < 1 || count > kFat32MaxClusters) return std::nullopt;

  FatLayout l;
  l.fat_offset = fat1;
  l.fat_bytes = fat_bytes;
  l.root_dir_offset = fats_end;
  l.root_dir_bytes = start - fats_end;
  l.data_offset = start;
  l.bytes_per_sector = static_cast<uint32_t>(sector);
  l.cluster_size = static_cast<uint32_t>(cluster_size);
  l.sectors_per_cluster = static_cast<uint32_t>(cluster_size / sector);
  l.reserved_sectors = static_cast<uint32_t>(std::min<uint64_t>(fat1 / sector, UINT32_MAX));
  l.fat_count = 2;
  l.sectors_per_fat = static_cast<uint32_t>(std::min<uint64_t>(fat_bytes / sector, UINT32_MAX));
  l.root_entry_count = static_cast<uint32_t>(std::min<uint64_t>(l.root_dir_bytes / 32, UINT32_MAX));
  l.total_sectors = static_cast<uint32_t>(std::min<uint64_t>(avail / sector, 0xFFFFFFFF));
  // Assumes the FAT32 root sits in the first data cluster, since the boot sector that names it is
  // gone.
  l.root_cluster = fat32 ? 2 : 0;
  l.cluster_count = static_cast<uint32_t>(count);
  l.fat_type = type;
  return l;
}

}  // namespace vl::fs::fat
