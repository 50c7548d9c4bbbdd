/*
 * Gives a filesystem kind two texts, a conventional label for people and the bare variant name,
 * through two switches over the same id that must be extended together.
 */
#include "domain/filesystem_kind.h"

namespace vl {

std::string describe_filesystem_kind(const FilesystemKind& kind) {
  using Id = FilesystemKind::Id;
  switch (kind.id) {
    case Id::Ntfs: return "NTFS";
    case Id::Fat12: return "FAT12";
    case Id::Fat16: return "FAT16";
    case Id::Fat32: return "FAT32";
    case Id::ExFat: return "exFAT";
    case Id::HfsPlus: return "HFS+";
    case Id::ReFs: return "ReFS";
    case Id::Ext2: return "ext2";
    case Id::Ext3: return "ext3";
    case Id::Ext4: return "ext4";
    case Id::Iso9660: return "ISO 9660";
    case Id::Udf: return "UDF";
    case Id::Unknown: return "Unknown";
    // The one label that comes from the value itself, which is why the function returns an owned
    // string and not a view.
    case Id::Other: return kind.other_text;
  }
  return "Unknown";
}

// Each result is a literal, so the view outlives kind. Other gives just "Other"; its text is left
// out.
std::string_view filesystem_kind_variant_name(const FilesystemKind& kind) {
  using Id = FilesystemKind::Id;
  switch (kind.id) {
    case Id::Ntfs: return "Ntfs";
    case Id::Fat12: return "Fat12";
    case Id::Fat16: return "Fat16";
    case Id::Fat32: return "Fat32";
    case Id::ExFat: return "ExFat";
    case Id::HfsPlus: return "HfsPlus";
    case Id::ReFs: return "ReFs";
    case Id::Ext2: return "Ext2";
    case Id::Ext3: return "Ext3";
    case Id::Ext4: return "Ext4";
    case Id::Iso9660: return "Iso9660";
    case Id::Udf: return "Udf";
    case Id::Unknown: return "Unknown";
    case Id::Other: return "Other";
  }
  // Catches an id outside the enum.
  return "Unknown";
}

}  // namespace vl
