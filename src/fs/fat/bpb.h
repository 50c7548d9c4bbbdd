// The FAT boot sector: BPB validation, the FAT type, the FAT32 backup boot sector, the
// volume label, and the probe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/block_source.h"
#include "domain/error.h"
#include "fs/driver.h"

namespace vl::fs::fat {

enum class FatType : uint8_t { Fat12, Fat16, Fat32 };

FilesystemKind filesystem_kind_of(FatType type);

// The geometry of one FAT volume; offsets are relative to the partition offset.
struct FatLayout {
  std::optional<std::string> volume_label;
  bool has_serial = false;
  uint32_t serial = 0;
  uint64_t fat_offset = 0;
  uint64_t fat_bytes = 0;
  uint64_t root_dir_offset = 0;
  uint64_t root_dir_bytes = 0;
  uint64_t data_offset = 0;
  uint32_t bytes_per_sector = 0;
  uint32_t sectors_per_cluster = 0;
  uint32_t cluster_size = 0;
  uint32_t reserved_sectors = 0;
  uint32_t fat_count = 0;
  uint32_t sectors_per_fat = 0;
  uint32_t root_entry_count = 0;
  uint32_t total_sectors = 0;
  uint32_t root_cluster = 0;
  uint32_t cluster_count = 0;  // valid clusters are 2 .. cluster_count + 1
  uint8_t media = 0;           // the media descriptor byte, which the first FAT entry repeats
  FatType fat_type = FatType::Fat12;

  bool valid_cluster(uint64_t c) const { return c >= 2 && c < uint64_t{cluster_count} + 2; }
};

struct FatBootRead {
  FatLayout layout;
  // "used_backup_boot_sector"; "boot_sector_backup_mismatch" when the FAT32 backup describes
  // another geometry; "fat_media_byte_mismatch" when the first FAT does not begin with the
  // boot sector's media byte (the boot sector points at the wrong place).
  std::vector<std::string> warnings;
  bool geometry_uncertain = false;  // the layout may place files at wrong offsets
};

// Volumes with this many clusters or more are never FAT12 / FAT16.
inline constexpr uint32_t kFat12MaxClusters = 4085;
inline constexpr uint32_t kFat16MaxClusters = 65525;
inline constexpr uint32_t kFat32MaxClusters = 0x0FFFFFF5;
inline constexpr uint32_t kMaxFatClusterSize = 262'144;

// The layout a FAT boot sector describes, or why the sector describes none (the field and
// its byte offset in the sector).
[[nodiscard]] Result<FatLayout> parse_fat_bpb(std::span<const uint8_t> sector);
std::optional<std::string> fat_volume_label(std::span<const uint8_t> label11);
std::optional<FatBootRead> read_fat_boot_sector(const BlockSource& source, uint64_t offset);
std::string format_fat_serial(uint32_t serial);
ProbeOutcome probe_fat(const BlockSource& source, uint64_t offset);

}  // namespace vl::fs::fat
