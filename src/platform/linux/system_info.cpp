#include "platform/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

namespace vl::platform {

std::optional<std::string> host_name() {
  // One byte more than the longest name read, so that a cut name still ends.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  return std::string(host);
}

std::optional<KernelInfo> kernel_info() {
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return KernelInfo{u.sysname, u.release, u.version, u.machine};
}

}  // namespace vl::platform
