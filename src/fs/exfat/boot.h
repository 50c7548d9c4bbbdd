// The exFAT boot region: boot sector validation, the backup copy, the boot checksum, the
// volume label, the layout the driver works from, and the probe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/block_source.h"
#include "domain/error.h"
#include "fs/common/fat_core.h"
#include "fs/driver.h"

namespace vl::fs::exfat {

struct ExfatLayout {
  uint64_t volume_length = 0;  // sectors
  uint32_t bytes_per_sector = 0;
  uint32_t bytes_per_cluster = 0;
  uint32_t fat_offset = 0;  // sectors
  uint32_t fat_length = 0;  // sectors
  uint32_t cluster_heap_offset = 0;  // sectors
  uint32_t cluster_count = 0;
  uint32_t root_cluster = 0;
  uint32_t volume_serial = 0;
  uint16_t fs_revision = 0;
  uint16_t volume_flags = 0;
  uint8_t bytes_per_sector_shift = 0;
  uint8_t sectors_per_cluster_shift = 0;
  uint8_t number_of_fats = 0;
  uint8_t percent_in_use = 0;

  bool valid_cluster(uint64_t c) const { return c >= 2 && c < uint64_t{cluster_count} + 2; }
  // Where the clusters of the heap lie, for a volume at partition_offset.
  ClusterGeometry geometry(uint64_t partition_offset) const;
  // Volume-relative byte offset of a cluster, or nothing when invalid or overflowing.
  std::optional<uint64_t> cluster_volume_offset(uint64_t c) const;
  std::optional<uint64_t> cluster_abs_offset(uint64_t partition_offset, uint64_t c) const;
  uint64_t volume_bytes() const;  // all ones on overflow
};

struct ExfatBootRegion {
  std::vector<std::string> warnings;
  std::optional<std::string> volume_label;
  ExfatLayout layout;
};

[[nodiscard]] Result<ExfatLayout> validate_exfat_boot_sector(std::span<const uint8_t> sector);
uint32_t exfat_boot_checksum(std::span<const uint8_t> first_11_sectors);
[[nodiscard]] Result<ExfatBootRegion> read_exfat_boot_region(const BlockSource& source, uint64_t offset);
std::string format_exfat_serial(uint32_t serial);
ProbeOutcome probe_exfat(const BlockSource& source, uint64_t offset);

}  // namespace vl::fs::exfat
