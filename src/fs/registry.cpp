/*
 * Builds one new driver object for each supported file system and hands the list to the caller.
 * The push order is the order in which drivers may claim a volume, so moving a line can change the
 * result.
 */
#include "fs/registry.h"

#include "fs/exfat/driver.h"
#include "fs/ext/driver.h"
#include "fs/fat/driver.h"
#include "fs/hfsplus/driver.h"
#include "fs/ntfs/driver.h"
#include "fs/optical/driver.h"

namespace vl::fs {

std::vector<FileSystemDriverPtr> builtin_drivers() {
  std::vector<FileSystemDriverPtr> drivers;
  drivers.push_back(std::make_unique<ntfs::NtfsDriver>());
  drivers.push_back(std::make_unique<exfat::ExfatDriver>());
  drivers.push_back(std::make_unique<fat::FatDriver>());
  drivers.push_back(std::make_unique<ext::ExtDriver>());
  drivers.push_back(std::make_unique<hfsplus::HfsPlusDriver>());
  drivers.push_back(std::make_unique<optical::OpticalDriver>());
  return drivers;
}

}  // namespace vl::fs
