// The file-system drivers in the order that decides which one claims a volume.
#pragma once

#include <vector>

#include "fs/driver.h"

namespace vl::fs {

// The drivers built so far, in registry order (ntfs, exfat, fat, ext, hfsplus, optical).
std::vector<FileSystemDriverPtr> builtin_drivers();

}  // namespace vl::fs
