// The single-instance lock: an exclusive lock on a file, held for as long as its descriptor
// stays open (at the latest until the process ends), and released by the system however the
// process ends.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "platform/unique_fd.h"

namespace vl::platform {

// Where taking the lock stopped.
enum class InstanceLockStage : uint8_t {
  Open,  // the lock file could not be opened or made (err: the error number)
  Held,  // the lock could not be taken: another process holds it (err: the error number)
};

struct InstanceLockError {
  InstanceLockStage stage = InstanceLockStage::Open;
  int err = 0;
};

// Opens path (made with mode 0600 when missing) and takes its exclusive lock without waiting.
[[nodiscard]] std::expected<UniqueFd, InstanceLockError> lock_instance_file(const std::string& path);

}  // namespace vl::platform
