// The file systems the system recognises, with their display texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vl {

struct FilesystemKind {
  enum class Id : uint8_t {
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
    Other,  // carries its own display text
  };

  // FilesystemKind::Ntfs and friends name the plain variants directly.
  static constexpr Id Ntfs = Id::Ntfs;
  static constexpr Id Fat12 = Id::Fat12;
  static constexpr Id Fat16 = Id::Fat16;
  static constexpr Id Fat32 = Id::Fat32;
  static constexpr Id ExFat = Id::ExFat;
  static constexpr Id HfsPlus = Id::HfsPlus;
  static constexpr Id ReFs = Id::ReFs;
  static constexpr Id Ext2 = Id::Ext2;
  static constexpr Id Ext3 = Id::Ext3;
  static constexpr Id Ext4 = Id::Ext4;
  static constexpr Id Iso9660 = Id::Iso9660;
  static constexpr Id Udf = Id::Udf;
  static constexpr Id Unknown = Id::Unknown;

  Id id = Id::Unknown;
  std::string other_text;  // only for Other

  FilesystemKind() = default;
  FilesystemKind(Id i) : id(i) {}  // NOLINT: a plain variant converts implicitly
  static FilesystemKind other(std::string text) {
    FilesystemKind k(Id::Other);
    k.other_text = std::move(text);
    return k;
  }

  friend bool operator==(const FilesystemKind&, const FilesystemKind&) = default;
};

// The variant's name as JSON forms write it ("Ntfs", "ExFat", ... "Other").
std::string_view filesystem_kind_variant_name(const FilesystemKind& kind);

// "NTFS", "FAT12", ..., "ext4", "ISO 9660", "UDF", "Unknown"; Other gives its own text.
std::string describe_filesystem_kind(const FilesystemKind& kind);

}  // namespace vl
