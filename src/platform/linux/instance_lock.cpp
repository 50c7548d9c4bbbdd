/*
 * Opens or creates a file and takes an exclusive flock on it without waiting; the lock lives with
 * the returned descriptor, so the caller must keep that for as long as it needs the lock.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace vl::platform {

Result<UniqueFd> lock_instance_file(const std::string& path) {
  UniqueFd fd;
  do {
    fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) return fail(error_from_errno(errno, "open", path));
  int r;
  do {
    r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(error_from_errno(errno, "lock", path));
  return fd;
}

}  // namespace vl::platform
