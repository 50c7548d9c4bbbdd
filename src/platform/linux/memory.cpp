#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace vl::platform {

void advise_huge_pages(void* data, size_t bytes) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  if (data == nullptr || bytes < 2 * kHugePage || begin > UINTPTR_MAX - bytes) return;
  // Only the whole huge pages inside the buffer: the advice covers a mapping's pages, and
  // memory around the buffer belongs to others.
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace vl::platform
