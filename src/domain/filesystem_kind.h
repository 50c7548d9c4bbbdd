// The file systems the system recognises, with their display texts.
#pragma once

#include <cstdint>
#include <string>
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

// "NTFS", "FAT12", ..., "ext4", "ISO 9660", "UDF", "Unknown"; Other gives its own text.
std::string describe_filesystem_kind(const FilesystemKind& kind);

}  // namespace vl
