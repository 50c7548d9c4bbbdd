// The NTFS boot sector: the volume geometry every other NTFS structure is found from.
#pragma once

#include <cstdint>
#include <span>

#include "fs/ntfs/format_error.h"

namespace vl::fs::ntfs {

inline constexpr size_t kBootSectorSize = 512;
inline constexpr uint32_t kMaxClusterSize = 2'097'152;

struct NtfsBootSector {
  uint64_t total_sectors = 0;
  uint64_t mft_lcn = 0;
  uint64_t mftmirr_lcn = 0;
  uint64_t serial = 0;
  uint32_t bytes_per_sector = 0;
  uint32_t sectors_per_cluster = 0;
  uint32_t cluster_size = 0;
  uint32_t mft_record_size = 0;
  uint32_t index_record_size = 0;

  // bytes_per_sector x total_sectors, saturating.
  uint64_t volume_bytes() const;
  // volume_bytes() / cluster_size: the bound of every data run.
  uint64_t total_clusters() const;

  friend bool operator==(const NtfsBootSector&, const NtfsBootSector&) = default;
};

// The cheap pre-test of a candidate sector: OEM identifier "NTFS    " and the 0x55 0xAA marker.
bool has_ntfs_boot_signature(std::span<const uint8_t> sector);

// Validates the first 512 bytes of bytes as an NTFS boot sector.
[[nodiscard]] NtfsResult<NtfsBootSector> parse_ntfs_boot_sector(std::span<const uint8_t> bytes);

}  // namespace vl::fs::ntfs
