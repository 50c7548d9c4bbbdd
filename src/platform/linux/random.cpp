/*
 * Fills a buffer with kernel random bytes; after false, its start may already be overwritten.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace vl::platform {

bool fill_secure_random(std::span<uint8_t> into) {
  size_t got = 0;
  while (got < into.size()) {
    const ssize_t n = ::getrandom(into.data() + got, into.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A call may return fewer bytes than asked, so the next continues behind them.
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace vl::platform
