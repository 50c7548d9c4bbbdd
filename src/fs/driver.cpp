#include "fs/driver.h"

#include <algorithm>

namespace vl::fs {

std::string_view describe_filesystem_kind(FilesystemKind kind) {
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
  }
  return "Unknown";
}

void push_warning_capped(std::vector<std::string>& warnings, std::string_view code) {
  if (std::find(warnings.begin(), warnings.end(), code) != warnings.end()) return;
  if (warnings.size() >= kMaxScanWarnings) return;
  warnings.emplace_back(code);
}

void push_warning_unique(std::vector<std::string>& warnings, std::string_view code) {
  if (std::find(warnings.begin(), warnings.end(), code) != warnings.end()) return;
  warnings.emplace_back(code);
}

uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

}  // namespace vl::fs
