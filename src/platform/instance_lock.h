// The single-instance lock: an exclusive lock on a file, held for as long as its descriptor
// stays open (at the latest until the process ends), and released by the system however the
// process ends.
#pragma once

#include <string>

#include "domain/error.h"
#include "platform/unique_fd.h"

namespace vl::platform {

// A failure answers the error number as os_code and where it stopped as the context: "open"
// when the lock file could not be opened or made, "lock" when another process holds the lock.
// Opens path (made with mode 0600 when missing) and takes its exclusive lock without waiting.
[[nodiscard]] Result<UniqueFd> lock_instance_file(const std::string& path);

}  // namespace vl::platform
