// Secure random bytes, for secrets such as the browser shell's per-run token.
#pragma once

#include <cstdint>
#include <span>

namespace vl::platform {

// Fills `into` from the kernel's secure random source, waiting until it is ready and retrying
// interrupted calls; false when the bytes cannot be had.
[[nodiscard]] bool fill_secure_random(std::span<uint8_t> into);

}  // namespace vl::platform
