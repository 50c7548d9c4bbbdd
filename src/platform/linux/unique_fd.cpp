/*
 * Closes a descriptor with the system call, ignoring its result.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

namespace vl::platform {

void close_descriptor(int fd) { ::close(fd); }

}  // namespace vl::platform
