#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace vl::platform {

std::expected<UniqueFd, InstanceLockError> lock_instance_file(const std::string& path) {
  UniqueFd fd;
  do {
    fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) return std::unexpected(InstanceLockError{InstanceLockStage::Open, errno});
  int r;
  do {
    r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(InstanceLockError{InstanceLockStage::Held, errno});
  return fd;
}

}  // namespace vl::platform
