#include "platform/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace vl::platform {

void* allocate_aligned(size_t alignment, size_t bytes) {
  void* p = nullptr;
  if (bytes == 0 || ::posix_memalign(&p, alignment, bytes) != 0) return nullptr;
  return p;
}

void advise_huge_pages(void* data, size_t bytes) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  if (data == nullptr || bytes < 2 * kHugePage || begin > UINTPTR_MAX - bytes) return;
  // Only the whole huge pages inside the buffer: the advice covers a mapping's pages, and
  // memory around the buffer belongs to others.
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  // The start is rounded up and the end down: a 5 MiB buffer at address 1 MiB gives 2 to 6 MiB,
  // two huge pages.
  const uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void advise_will_need(int fd, uint64_t offset, uint64_t length) {
  constexpr auto kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  // A zero length must stop here, because posix_fadvise takes it to mean everything up to the
  // file's end.
  if (fd < 0 || length == 0 || offset > kMaxOffset) return;
  length = std::min(length, kMaxOffset - offset);
  (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

void return_large_blocks_promptly() {
  constexpr int kOwnMappingBytes = 4 << 20;
  (void)::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  // A heap keeps free memory at its top up to the same bound before it gives it back, so that
  // the next block of that size finds its pages there instead of faulting in fresh ones.
  (void)::mallopt(M_TRIM_THRESHOLD, kOwnMappingBytes);
}

void return_free_memory() { (void)::malloc_trim(0); }

}  // namespace vl::platform
