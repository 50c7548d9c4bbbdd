/*
 * Asks the kernel, through one ioctl on a briefly opened read-only descriptor, for a block
 * device's size or to discard a mounted file system's free space.
 */
#include "platform/block_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <limits>

#include "platform/unique_fd.h"

namespace vl::platform {

Result<uint64_t> block_device_length(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(error_from_errno(errno, "open", path));
  uint64_t bytes = 0;
  // BLKGETSIZE64 answers in bytes, whatever the sector size; a regular file opens but fails here.
  if (::ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) return fail(error_from_errno(errno, "ioctl", path));
  return bytes;
}

Result<uint64_t> trim_free_space(const std::string& mount_point) {
  UniqueFd fd(::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(error_from_errno(errno, "open", mount_point));
  // Start 0 with the largest length spans the whole file system.
  fstrim_range range{0, std::numeric_limits<uint64_t>::max(), 0};
  if (::ioctl(fd.get(), FITRIM, &range) != 0) return fail(error_from_errno(errno, "ioctl", mount_point));
  // FITRIM has overwritten len with the bytes trimmed, so this is no longer the maximum passed in.
  return static_cast<uint64_t>(range.len);
}

}  // namespace vl::platform
