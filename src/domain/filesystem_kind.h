// The file systems the system recognises, with their display texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace vl {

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
  Other,
};

// "NTFS", "FAT12", ... "Unknown"; "Other" for Other, whose own text its holder keeps.
std::string_view filesystem_kind_text(FilesystemKind kind);

}  // namespace vl
