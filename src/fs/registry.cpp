#include "fs/registry.h"

#include "fs/ntfs/driver.h"

namespace vl::fs {

std::vector<FileSystemDriverPtr> builtin_drivers() {
  std::vector<FileSystemDriverPtr> drivers;
  drivers.push_back(std::make_unique<ntfs::NtfsDriver>());
  return drivers;
}

}  // namespace vl::fs
