// Hints to the kernel about how the process uses its memory.
#pragma once

#include <cstddef>

namespace vl::platform {

// Asks that a large buffer not yet touched be backed by huge pages where the system offers
// them on request: a buffer of hundreds of megabytes then costs a few hundred page faults
// instead of tens of thousands. Only a hint; small buffers and failures are ignored.
void advise_huge_pages(void* data, size_t bytes);

}  // namespace vl::platform
