/*
 * Works out from a 512-byte boot sector where a FAT volume keeps its tables, root directory and
 * clusters. probe_fat goes through read_fat_boot_sector, which parses the sector at the partition
 * offset and, if that gives no layout that fits the source, looks for a FAT32 backup in sector 6.
 * Parsing uses the bytes alone and yields offsets counted from the volume start, so the partition
 * offset must be added before a read. The checks that need the source come after it and end in
 * warnings, or in a switch to the backup, not in a refusal.
 */
#include "fs/fat/bpb.h"

#include <array>

#include "domain/bytes.h"
#include "fs/volume_reader.h"

namespace vl::fs::fat {

FilesystemKind filesystem_kind_of(FatType type) {
  switch (type) {
    case FatType::Fat12: return FilesystemKind::Fat12;
    case FatType::Fat16: return FilesystemKind::Fat16;
    case FatType::Fat32: return FilesystemKind::Fat32;
  }
  return FilesystemKind::Unknown;
}

namespace {
// Zero is tested apart because 0 & (0 - 1) is 0 too and would pass as a power of two.
bool pow2(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::unexpected<DomainError> refused(std::string_view why) {
  return fail(ErrorKind::InvalidData, "fat: " + std::string(why));
}
}  // namespace

Result<FatLayout> parse_fat_bpb(std::span<const uint8_t> s) {
  if (s.size() < 512) return refused("boot sector shorter than 512 bytes");
  // Setting bit 1 lets one comparison accept both x86 jump opcodes: 0xE9 | 0x02 is 0xEB.
  if ((s[0] | 0x02) != 0xEB) return refused("no jump instruction (byte 0)");
  if (s[510] != 0x55 || s[511] != 0xAA) return refused("no boot signature (byte 510)");
  const uint32_t bps = le16(s, 11);
  if (!pow2(bps) || bps < 512 || bps > 4096) return refused("bytes per sector invalid (byte 11)");
  const uint32_t spc = s[13];
  if (!pow2(spc) || spc > 128) return refused("sectors per cluster invalid (byte 13)");
  const uint32_t cluster_size = bps * spc;
  if (cluster_size > kMaxFatClusterSize) return refused("cluster size too large (bytes 11, 13)");
  const uint32_t reserved = le16(s, 14);
  const uint32_t fats = s[16];
  if (reserved == 0) return refused("no reserved sectors (byte 14)");
  if (fats < 1 || fats > 4) return refused("number of FATs invalid (byte 16)");
  const uint8_t media = s[21];
  if (media != 0xF0 && media < 0xF8) return refused("media descriptor invalid (byte 21)");
  const uint32_t spf16 = le16(s, 22);
  // The 16-bit field wins when set. Byte 36 counts FAT sectors only in the FAT32 layout, and the
  // FAT12/16 check further down refuses a volume that got its count from there.
  const uint32_t spf = spf16 != 0 ? spf16 : le32(s, 36);
  const uint32_t ts16 = le16(s, 19);
  const uint32_t total = ts16 != 0 ? ts16 : le32(s, 32);
  if (spf == 0) return refused("no sectors per FAT (bytes 22, 36)");
  if (total == 0) return refused("no total sectors (bytes 19, 32)");
  const uint64_t fat_sectors = uint64_t{fats} * spf;
  if (fat_sectors > 0xFFFFFFFFull) return refused("FATs beyond 2^32 sectors");
  const uint32_t root_entries = le16(s, 17);
  // FAT32 is recognised by these two zero fields, not by the cluster count, so a FAT32 volume with
  // few clusters is still read as FAT32.
  const bool fat32_layout = spf16 == 0 && root_entries == 0;
  const uint64_t first_root = uint64_t{reserved} + fat_sectors;
  if (first_root > 0xFFFFFFFFull) return refused("root directory beyond 2^32 sectors");
  // Rounded up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes. FAT32 has
  // no entries here and gets 0.
  const uint64_t root_sectors = (uint64_t{root_entries} * 32 + bps - 1) / bps;
  const uint64_t first_data = first_root + root_sectors;
  if (first_data > 0xFFFFFFFFull) return refused("data area beyond 2^32 sectors");
  // The first comparison must come first, as it keeps the unsigned subtraction from wrapping.
  if (total < first_data || total - first_data < spc) return refused("no cluster after the FATs and root directory");
  const uint64_t clusters = (total - first_data) / spc;

  FatType type;
  if (fat32_layout) {
    if (clusters > kFat32MaxClusters) return refused("too many clusters for FAT32");
    type = FatType::Fat32;
  } else if (clusters < kFat12MaxClusters) {
    type = FatType::Fat12;
  } else if (clusters < kFat16MaxClusters) {
    type = FatType::Fat16;
  } else {
    return refused("too many clusters for FAT16 with a FAT16 layout");
  }
  // Catches a sector where just one of the two fields is zero: it missed the FAT32 layout and was
  // typed by its cluster count.
  if (type != FatType::Fat32 && (root_entries == 0 || spf16 == 0)) {
    return refused("FAT32 layout fields on a FAT12/16 volume (bytes 17, 22)");
  }
  const uint64_t fat_bytes = uint64_t{spf} * bps;
  uint64_t need;
  switch (type) {
    case FatType::Fat32: need = (clusters + 2) * 4; break;
    case FatType::Fat16: need = (clusters + 2) * 2; break;
    // Entries 0 and 1 are reserved, hence the + 2. FAT12 packs an entry in 12 bits, rounded up
    // here: 101 clusters need (103 * 3 + 1) / 2 = 155 bytes.
    default: need = ((clusters + 2) * 3 + 1) / 2; break;
  }
  if (fat_bytes < need) return refused("FAT too small for the clusters");

  FatLayout l;
  if (type == FatType::Fat32) {
    // The top four bits of a FAT32 cluster number are reserved. On FAT12/16 root_cluster stays 0.
    l.root_cluster = le32(s, 44) & 0x0FFFFFFF;
    if (l.root_cluster < 2 || l.root_cluster > clusters + 1) return refused("root cluster out of range (byte 44)");
  }
  // FAT32 puts extra fields before this block, which moves it from byte 38 to 66. The serial and
  // label after it count only when the 0x29 mark is there.
  const size_t sig_at = type == FatType::Fat32 ? 66 : 38;
  if (s[sig_at] == 0x29) {
    l.has_serial = true;
    l.serial = le32(s, sig_at + 1);
    l.volume_label = fat_volume_label(s.subspan(sig_at + 5, 11));
  }
  l.bytes_per_sector = bps;
  l.sectors_per_cluster = spc;
  l.cluster_size = cluster_size;
  l.reserved_sectors = reserved;
  l.fat_count = fats;
  l.sectors_per_fat = spf;
  l.root_entry_count = root_entries;
  l.total_sectors = total;
  l.cluster_count = static_cast<uint32_t>(clusters);
  l.media = media;
  l.fat_type = type;
  l.fat_offset = uint64_t{reserved} * bps;
  l.fat_bytes = fat_bytes;
  l.root_dir_offset = first_root * bps;
  l.root_dir_bytes = root_sectors * bps;
  // On FAT32 root_dir_bytes is 0, so the data area starts right after the FATs and the root is
  // reached through root_cluster.
  l.data_offset = l.root_dir_offset + l.root_dir_bytes;
  return l;
}

// Returns nothing for a blank label or the "NO NAME" placeholder. Bytes outside printable ASCII
// become '_', and only trailing blanks are cut.
std::optional<std::string> fat_volume_label(std::span<const uint8_t> b) {
  std::string out;
  for (size_t i = 0; i < 11 && i < b.size(); ++i) {
    out.push_back(b[i] >= 0x20 && b[i] <= 0x7E ? static_cast<char>(b[i]) : '_');
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  if (out.empty() || out == "NO NAME") return std::nullopt;
  return out;
}

namespace {

// Only the start of the data area has to lie in the source, so an image cut short inside that area
// is still accepted.
bool fits(const BlockSource& source, uint64_t offset, const FatLayout& l) {
  uint64_t end;
  return add_ok(offset, l.data_offset, end) && end <= source.len();
}

// Every FAT begins with an entry whose low byte repeats the media byte: a layout whose first
// FAT does not is placed wrongly (an unreadable FAT decides nothing).
bool fat_starts_with_media(const BlockSource& source, uint64_t offset, const FatLayout& l) {
  uint8_t first = 0;
  uint64_t at;
  if (!add_ok(offset, l.fat_offset, at) || !read_exact_at(source, at, std::span(&first, 1))) return true;
  return first == l.media;
}

// Serial, label and media byte are left out: a backup that differs only in those still agrees.
bool same_geometry(const FatLayout& a, const FatLayout& b) {
  return a.bytes_per_sector == b.bytes_per_sector && a.sectors_per_cluster == b.sectors_per_cluster &&
         a.reserved_sectors == b.reserved_sectors && a.fat_count == b.fat_count &&
         a.sectors_per_fat == b.sectors_per_fat && a.total_sectors == b.total_sectors &&
         a.root_cluster == b.root_cluster;
}

// The FAT32 primary checked against its backup boot sector (at the sector the primary names,
// inside the reserved area) and against the first FAT's media byte.
FatBootRead check_primary(const BlockSource& source, uint64_t offset, std::span<const uint8_t> sector, FatLayout primary) {
  const bool primary_fat_ok = fat_starts_with_media(source, offset, primary);
  const uint32_t backup_sector = le16(sector, 50);
  if (primary.fat_type == FatType::Fat32 && backup_sector != 0 && backup_sector < primary.reserved_sectors) {
    std::array<uint8_t, 512> buf{};
    uint64_t at;
    if (add_ok(offset, uint64_t{backup_sector} * primary.bytes_per_sector, at) && read_exact_at(source, at, buf)) {
      auto backup = parse_fat_bpb(buf);
      if (backup && backup->fat_type == FatType::Fat32 && fits(source, offset, *backup) &&
          !same_geometry(primary, *backup)) {
        // The backup wins only if the primary fails the media test and the backup passes it. A
        // first FAT that can't be read counts as a pass, which keeps the primary.
        if (!primary_fat_ok && fat_starts_with_media(source, offset, *backup)) {
          return FatBootRead{std::move(*backup), {"used_backup_boot_sector", "boot_sector_backup_mismatch"}, false};
        }
        // Nothing tells which of the two is right: the primary is read, and said to be doubtful.
        return FatBootRead{std::move(primary), {"boot_sector_backup_mismatch"}, true};
      }
    }
  }
  if (!primary_fat_ok) return FatBootRead{std::move(primary), {"fat_media_byte_mismatch"}, true};
  return FatBootRead{std::move(primary), {}, false};
}

}  // namespace

std::optional<FatBootRead> read_fat_boot_sector(const BlockSource& source, uint64_t offset) {
  std::array<uint8_t, 512> buf{};
  if (read_exact_at(source, offset, buf)) {
    if (auto l = parse_fat_bpb(buf); l && fits(source, offset, *l)) return check_primary(source, offset, buf, *l);
  }
  // Without a usable primary the sector size is unknown, so sector 6 is tried at each size: bytes
  // 3072, 6144, 12288 and 24576.
  for (uint64_t s : {512u, 1024u, 2048u, 4096u}) {
    uint64_t at;
    if (!add_ok(offset, 6 * s, at)) break;
    if (!read_exact_at(source, at, buf)) continue;
    auto l = parse_fat_bpb(buf);
    // The sector must state the size that led to it: one found at byte 3072 has to say 512 bytes
    // per sector.
    if (!l || l->fat_type != FatType::Fat32 || l->bytes_per_sector != s || !fits(source, offset, *l)) continue;
    return FatBootRead{std::move(*l), {"used_backup_boot_sector"}};
  }
  return std::nullopt;
}

std::string format_fat_serial(uint32_t serial) { return format_volume_serial(serial); }

ProbeOutcome probe_fat(const BlockSource& source, uint64_t offset) {
  auto boot = read_fat_boot_sector(source, offset);
  if (!boot) return ProbeOutcome::not_this_filesystem();
  const FatLayout& l = boot->layout;
  VolumeProbe v;
  v.volume_label = l.volume_label;
  if (l.has_serial) v.serial = format_fat_serial(l.serial);
  v.kind = filesystem_kind_of(l.fat_type);
  v.partition_offset = offset;
  v.total_bytes = uint64_t{l.total_sectors} * l.bytes_per_sector;
  v.cluster_size = l.cluster_size;
  return ProbeOutcome::found(std::move(v));
}

}  // namespace vl::fs::fat
