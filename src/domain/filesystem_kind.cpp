#include "domain/filesystem_kind.h"

namespace vl {

std::string_view filesystem_kind_text(FilesystemKind kind) {
  switch (kind) {
    case FilesystemKind::Ntfs: return "NTFS";
    case FilesystemKind::Fat12: return "FAT12";
    case FilesystemKind::Fat16: return "FAT16";
    case FilesystemKind::Fat32: return "FAT32";
    case FilesystemKind::ExFat: return "exFAT";
    case FilesystemKind::HfsPlus: return "HFS+";
    case FilesystemKind::ReFs: return "ReFS";
    case FilesystemKind::Ext2: return "ext2";
    case FilesystemKind::Ext3: return "ext3";
    case FilesystemKind::Ext4: return "ext4";
    case FilesystemKind::Iso9660: return "ISO 9660";
    case FilesystemKind::Udf: return "UDF";
    case FilesystemKind::Unknown: return "Unknown";
    case FilesystemKind::Other: return "Other";
  }
  return "Unknown";
}

}  // namespace vl
