/*
 * Turns the first sectors of an exFAT volume into the layout by which its clusters are addressed.
 * Control runs from the probe to the region reader, which validates the main boot sector, falls
 * back to the backup copy and works from whichever passed. A failed validation of both, or a heap
 * that starts past the source, refuses the volume; a wrong checksum or an excessive volume length
 * only adds a warning. The probe turns a refusal into "not this filesystem" and drops its reason.
 */
#include "fs/exfat/boot.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "domain/bytes.h"
#include "domain/text.h"
#include "fs/volume_reader.h"

namespace vl::fs::exfat {

namespace {
// A cluster can be as large as 32 MiB, so the label search reads at most this much: 2048 entries
// of 32 bytes.
inline constexpr uint64_t kLabelReadCap = 64 * 1024;

std::unexpected<DomainError> refused(std::string_view why) {
  return fail(ErrorKind::InvalidData, "exfat: " + std::string(why));
}
}  // namespace

ClusterGeometry ExfatLayout::geometry(uint64_t partition_offset) const {
  return ClusterGeometry{partition_offset, uint64_t{cluster_heap_offset} * bytes_per_sector, bytes_per_cluster,
                         cluster_count};
}

std::optional<uint64_t> ExfatLayout::cluster_volume_offset(uint64_t c) const { return geometry(0).offset(c); }

std::optional<uint64_t> ExfatLayout::cluster_abs_offset(uint64_t partition_offset, uint64_t c) const {
  return geometry(partition_offset).offset(c);
}

uint64_t ExfatLayout::volume_bytes() const { return sat_mul(volume_length, bytes_per_sector); }

// The shifts are range-checked before they are used, and sums are widened to 64 bits, so damaged
// fields cannot wrap past a check.
Result<ExfatLayout> validate_exfat_boot_sector(std::span<const uint8_t> s) {
  if (s.size() < 512) return refused("boot sector shorter than 512 bytes");
  if (s[0] != 0xEB || s[1] != 0x76 || s[2] != 0x90 || std::memcmp(s.data() + 3, "EXFAT   ", 8) != 0) {
    return refused("no exFAT jump and name (bytes 0-10)");
  }
  // FAT and NTFS keep their BIOS parameter block here, so zeros tell exFAT from them.
  if (!std::all_of(s.begin() + 11, s.begin() + 64, [](uint8_t b) { return b == 0; })) {
    return refused("bytes 11-63 are not zero");
  }
  if (s[510] != 0x55 || s[511] != 0xAA) return refused("no boot signature (byte 510)");
  const uint8_t bps_shift = s[108];
  const uint8_t spc_shift = s[109];
  if (bps_shift < 9 || bps_shift > 12) return refused("bytes per sector shift invalid (byte 108)");
  // Caps a cluster at 2^25 bytes: 512-byte sectors allow a shift up to 16, 4096-byte sectors up to
  // 13.
  if (spc_shift > 25 - bps_shift) return refused("sectors per cluster shift invalid (byte 109)");
  const uint64_t volume_length = le64(s, 72);
  if (volume_length < ((uint64_t{1} << 20) >> bps_shift)) return refused("volume shorter than 1 MiB (byte 72)");
  const uint8_t percent = s[112];
  if (percent > 100 && percent != 0xFF) return refused("percent in use invalid (byte 112)");
  const uint32_t fat_offset = le32(s, 80);
  const uint32_t fat_length = le32(s, 84);
  const uint8_t fats = s[110];
  // The main and backup boot regions take 12 sectors each, so no FAT can start before sector 24.
  if (fat_offset < 24) return refused("FAT offset invalid (byte 80)");
  if (fat_length == 0) return refused("no FAT length (byte 84)");
  if (fats != 1 && fats != 2) return refused("number of FATs invalid (byte 110)");
  if (s[105] != 1) return refused("major revision is not 1 (byte 105)");
  const uint32_t count = le32(s, 92);
  // The highest cluster number is count + 1, which this limit keeps below 0xFFFFFFF7, the
  // bad-cluster mark.
  if (count < 1 || count > 0xFFFFFFF5u) return refused("cluster count invalid (byte 92)");
  const uint32_t heap = le32(s, 88);
  if (uint64_t{fat_offset} + uint64_t{fat_length} * fats > heap) return refused("cluster heap overlaps the FATs (byte 88)");
  const uint64_t bps = uint64_t{1} << bps_shift;
  // FAT entries are 4 bytes and the first two belong to no cluster: 1000 clusters need 4008 bytes,
  // so 8 sectors of 512.
  if (uint64_t{fat_length} * bps < (uint64_t{count} + 2) * 4) return refused("FAT too short for the clusters (byte 84)");
  if (uint64_t{heap} + (uint64_t{count} << spc_shift) > volume_length) {
    return refused("cluster heap beyond the volume (bytes 88, 92)");
  }
  const uint32_t root = le32(s, 96);
  if (root < 2 || uint64_t{root} > uint64_t{count} + 1) return refused("root directory cluster invalid (byte 96)");
  ExfatLayout l;
  l.volume_length = volume_length;
  l.bytes_per_sector = static_cast<uint32_t>(bps);
  l.bytes_per_cluster = static_cast<uint32_t>(bps << spc_shift);
  l.fat_offset = fat_offset;
  l.fat_length = fat_length;
  l.cluster_heap_offset = heap;
  l.cluster_count = count;
  l.root_cluster = root;
  l.volume_serial = le32(s, 100);
  l.fs_revision = le16(s, 104);
  l.volume_flags = le16(s, 106);
  l.bytes_per_sector_shift = bps_shift;
  l.sectors_per_cluster_shift = spc_shift;
  l.number_of_fats = fats;
  l.percent_in_use = percent;
  return l;
}

uint32_t exfat_boot_checksum(std::span<const uint8_t> d) {
  uint32_t sum = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    // Volume flags and percent in use change while the volume is in use, so the checksum leaves
    // them out. The indexes count from the boot sector, so the span must start there.
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + d[i];
  }
  return sum;
}

Result<ExfatBootRegion> read_exfat_boot_region(const BlockSource& src, uint64_t offset) {
  std::array<uint8_t, 512> buf{};
  ExfatBootRegion r;
  uint64_t region = offset;
  Result<ExfatLayout> layout = refused("boot sector unreadable");
  if (read_exact_at(src, offset, buf)) layout = validate_exfat_boot_sector(buf);
  if (!layout) {
    // The sector size is unknown without the main sector, so the backup is looked for 12 sectors
    // on at each size, from byte 6144 to byte 49152.
    for (unsigned s = 9; s <= 12; ++s) {
      uint64_t at;
      if (!add_ok(offset, uint64_t{12} << s, at)) break;
      if (!read_exact_at(src, at, buf)) continue;
      auto l = validate_exfat_boot_sector(buf);
      // The copy must state the sector size that led to it; one with shift 12 found at 6144 is
      // passed over.
      if (l && l->bytes_per_sector_shift == s) {
        layout = l;
        // Only the checksum pass moves to the copy; clusters are still counted from offset.
        region = at;
        r.warnings.emplace_back("used_backup_boot_sector");
        break;
      }
    }
  }
  // Neither copy holds a volume: the main sector's refusal says why.
  if (!layout) return std::unexpected(layout.error());
  const ExfatLayout& l = *layout;
  std::vector<uint8_t> boot(size_t{12} * l.bytes_per_sector);
  if (!read_exact_at(src, region, boot)) {
    r.warnings.emplace_back("boot_region_unreadable");
  } else {
    const uint32_t sum = exfat_boot_checksum(std::span(boot).first(size_t{11} * l.bytes_per_sector));
    const auto sector11 = std::span(boot).subspan(size_t{11} * l.bytes_per_sector);
    // Sector 11 repeats the checksum in every 4 bytes; the first that differs settles it.
    for (size_t at = 0; at + 4 <= sector11.size(); at += 4) {
      if (le32(sector11, at) != sum) {
        r.warnings.emplace_back("boot_checksum_mismatch");
        break;
      }
    }
  }
  // A volume longer than its source (up to 2^64 - 1 sectors from one damaged field): the
  // cluster heap still bounds what is read, but the size the volume claims is not its own.
  uint64_t volume_end;
  if (l.volume_bytes() == UINT64_MAX || !add_ok(offset, l.volume_bytes(), volume_end) || volume_end > src.len()) {
    r.warnings.emplace_back("volume_length_exceeds_source");
  }
  uint64_t heap_rel, heap_abs;
  if (!mul_ok(l.cluster_heap_offset, l.bytes_per_sector, heap_rel) || !add_ok(offset, heap_rel, heap_abs) ||
      heap_abs > src.len()) {
    return refused("cluster heap beyond the source");
  }
  if (auto root = l.cluster_abs_offset(offset, l.root_cluster)) {
    // Only the root's first cluster is searched, not its chain, so a label further on stays unset.
    std::vector<uint8_t> dir(static_cast<size_t>(std::min<uint64_t>(l.bytes_per_cluster, kLabelReadCap)));
    if (read_exact_at(src, *root, dir)) {
      for (size_t at = 0; at + 32 <= dir.size(); at += 32) {
        const uint8_t type = dir[at];
        if (type == 0x00) break;
        if (type != 0x83) continue;
        // The length byte counts UTF-16 units; clamping to 11 keeps the 22 bytes inside the entry.
        const size_t n = std::min<size_t>(dir[at + 1], 11);
        std::string label = utf16le_bytes_to_utf8(std::span(dir).subspan(at + 2, n * 2));
        if (!label.empty()) r.volume_label = std::move(label);
        break;
      }
    }
  }
  r.layout = l;
  return r;
}

std::string format_exfat_serial(uint32_t serial) { return format_volume_serial(serial); }

ProbeOutcome probe_exfat(const BlockSource& src, uint64_t offset) {
  auto r = read_exfat_boot_region(src, offset);
  if (!r) return ProbeOutcome::not_this_filesystem();
  VolumeProbe v;
  v.volume_label = r->volume_label;
  v.serial = format_exfat_serial(r->layout.volume_serial);
  v.kind = FilesystemKind::ExFat;
  v.partition_offset = offset;
  v.total_bytes = r->layout.volume_bytes();
  v.cluster_size = r->layout.bytes_per_cluster;
  return ProbeOutcome::found(std::move(v));
}

}  // namespace vl::fs::exfat
