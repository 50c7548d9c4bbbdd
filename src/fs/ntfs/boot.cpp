/*
 * Decodes the start of a volume into its NTFS geometry and refuses values that later arithmetic
 * could not use. The parser applies the signature test first, then checks the fields in order of
 * dependence: sector size, cluster size, volume size, and last the cluster numbers and record
 * sizes measured against them. The first check that fails ends the parse with an error, so a
 * returned struct has passed them all.
 */
#include "fs/ntfs/boot.h"

#include <cstring>

#include "fs/ntfs/bytes.h"

namespace vl::fs::ntfs {

uint64_t NtfsBootSector::volume_bytes() const { return sat_mul(bytes_per_sector, total_sectors); }

uint64_t NtfsBootSector::total_clusters() const {
  // A default-constructed struct has cluster_size 0, and dividing by it would be undefined.
  return cluster_size == 0 ? 0 : volume_bytes() / cluster_size;
}

bool has_ntfs_boot_signature(std::span<const uint8_t> s) {
  // The size test has to stay first: it short-circuits the reads that reach offset 0x1FF.
  return s.size() >= kBootSectorSize && std::memcmp(s.data() + 3, "NTFS    ", 8) == 0 && s[0x1FE] == 0x55 &&
         s[0x1FF] == 0xAA;
}

namespace {
// Sizes given in clusters (positive) or as a power of two (negative); 0 if invalid.
uint64_t decode_cluster_count(int8_t c, uint32_t cluster_size) {
  if (c == 0) return 0;
  if (c > 0) return static_cast<uint64_t>(c) * cluster_size;
  // Exponents stop at 31, so a power-of-two size still fits the 32-bit fields it ends up in.
  if (c < -31) return 0;
  // For example, -10 gives 1 << 10 = 1024 bytes, whatever the cluster size.
  return uint64_t{1} << (-c);
}
}  // namespace

NtfsResult<NtfsBootSector> parse_ntfs_boot_sector(std::span<const uint8_t> b) {
  if (b.size() < kBootSectorSize) return ntfs_fail(NtfsFormatError::too_short());
  if (!has_ntfs_boot_signature(b)) return ntfs_fail(NtfsFormatError::bad_signature());
  NtfsBootSector boot;
  boot.bytes_per_sector = le16(&b[0x0B]);
  if (boot.bytes_per_sector < 256 || boot.bytes_per_sector > 4096 || !is_pow2(boot.bytes_per_sector)) {
    return ntfs_fail(NtfsFormatError::invalid_field("bytes_per_sector"));
  }
  const uint8_t v = b[0x0D];
  // Stays 0 for bytes 0 and 129 to 239, which the test below rejects. From 240 up the byte is a
  // negative exponent: 244 gives 1 << 12 = 4096 sectors.
  uint32_t spc = 0;
  if (v >= 1 && v <= 128) spc = v;
  else if (v >= 240) spc = uint32_t{1} << (256 - v);
  if (spc == 0 || !is_pow2(spc)) return ntfs_fail(NtfsFormatError::invalid_field("sectors_per_cluster"));
  boot.sectors_per_cluster = spc;
  const uint64_t cluster = static_cast<uint64_t>(spc) * boot.bytes_per_sector;
  if (cluster > kMaxClusterSize) return ntfs_fail(NtfsFormatError::invalid_field("cluster_size"));
  boot.cluster_size = static_cast<uint32_t>(cluster);
  boot.total_sectors = le64(&b[0x28]);
  uint64_t bytes = 0;
  // Since overflow is refused here, volume_bytes() is exact for a parsed sector and does not
  // saturate.
  if (boot.total_sectors == 0 || !mul_ok(boot.total_sectors, boot.bytes_per_sector, bytes)) {
    return ntfs_fail(NtfsFormatError::invalid_field("total_sectors"));
  }
  const uint64_t clusters = bytes / boot.cluster_size;
  if (clusters < 2) return ntfs_fail(NtfsFormatError::invalid_field("total_sectors"));
  boot.mft_lcn = le64(&b[0x30]);
  if (boot.mft_lcn >= clusters) return ntfs_fail(NtfsFormatError::invalid_field("mft_lcn"));
  boot.mftmirr_lcn = le64(&b[0x38]);
  if (boot.mftmirr_lcn >= clusters) return ntfs_fail(NtfsFormatError::invalid_field("mftmirr_lcn"));
  const uint64_t rec = decode_cluster_count(static_cast<int8_t>(b[0x40]), boot.cluster_size);
  if (rec < 512 || rec > 65536 || !is_pow2(rec)) return ntfs_fail(NtfsFormatError::invalid_field("clusters_per_mft_record"));
  boot.mft_record_size = static_cast<uint32_t>(rec);
  const uint64_t idx = decode_cluster_count(static_cast<int8_t>(b[0x44]), boot.cluster_size);
  if (idx < 256 || idx > 2'097'152 || !is_pow2(idx)) {
    return ntfs_fail(NtfsFormatError::invalid_field("clusters_per_index_record"));
  }
  boot.index_record_size = static_cast<uint32_t>(idx);
  boot.serial = le64(&b[0x48]);
  return boot;
}

}  // namespace vl::fs::ntfs
