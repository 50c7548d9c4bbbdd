// The volume boot-sector tests shared by the partition reader,
// the lost-partition search and the RAID evidence.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "domain/bytes.h"

namespace vl::storage {

inline bool bytes_equal(const uint8_t* p, std::string_view text) {
  return std::memcmp(p, text.data(), text.size()) == 0;
}

// 0x55 0xAA at bytes 510-511 of a 512-byte sector.
inline bool has_boot_signature(const uint8_t* sector) {
  return sector[510] == 0x55 && sector[511] == 0xAA;
}

inline bool is_ntfs_oem(const uint8_t* sector) { return bytes_equal(sector + 3, "NTFS    "); }
inline bool is_exfat_oem(const uint8_t* sector) { return bytes_equal(sector + 3, "EXFAT   "); }
inline bool is_refs_oem(const uint8_t* sector) {
  return bytes_equal(sector + 3, std::string_view("ReFS\0\0\0\0", 8));
}

// A plausible FAT boot sector: geometry fields in range and a FAT type text.
inline bool is_fat_boot_sector(const uint8_t* sector) {
  const uint16_t bps = le16(sector + 11);
  const uint8_t spc = sector[13];
  const uint16_t reserved = le16(sector + 14);
  const uint8_t fats = sector[16];
  if (!is_pow2(bps) || bps < 512 || bps > 4096) return false;
  if (fats != 1 && fats != 2) return false;
  if (!is_pow2(spc)) return false;
  if (reserved == 0) return false;
  return bytes_equal(sector + 82, "FAT32") || bytes_equal(sector + 54, "FAT12") ||
         bytes_equal(sector + 54, "FAT16");
}

// Sector 0 of a volume (NTFS, exFAT, ReFS or FAT), not a partition table.
inline bool is_volume_boot_sector(const uint8_t* sector) {
  return has_boot_signature(sector) &&
         (is_ntfs_oem(sector) || is_exfat_oem(sector) || is_refs_oem(sector) ||
          is_fat_boot_sector(sector));
}

}  // namespace vl::storage
