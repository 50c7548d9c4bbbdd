// The kind of a volume and its display name. The display name prefixes the metadata
// engine's per-volume warnings ("NTFS@1048576:...").
//
// Stand-in until the domain model's own FilesystemKind lands; it then replaces this
// header with an alias.
#pragma once

#include <cstdint>
#include <string_view>

namespace vl::fs {

enum class FilesystemKind : uint8_t {
  Ntfs,
  Fat12,
  Fat16,
  Fat32,
  ExFat,
  HfsPlus,
  ReFs,
  Ext2,
  Ext3,
  Ext4,
  Iso9660,
  Udf,
  Unknown,
};

// "NTFS", "FAT12", "FAT16", "FAT32", "exFAT", "HFS+", "ReFS", "ext2", "ext3", "ext4",
// "ISO 9660", "UDF", "Unknown"
std::string_view describe_filesystem_kind(FilesystemKind kind);

}  // namespace vl::fs
