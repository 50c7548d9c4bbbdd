// Hints to the kernel about how the process uses its memory and the system's file cache.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vl::platform {

// Asks that a large buffer not yet touched be backed by huge pages where the system offers
// them on request: a buffer of hundreds of megabytes then costs a few hundred page faults
// instead of tens of thousands. Only a hint; small buffers and failures are ignored.
void advise_huge_pages(void* data, size_t bytes);

// A block of `bytes` (more than 0) starting at a multiple of `alignment` (a power of two and a
// multiple of the pointer size), for reads straight from a device; released with std::free.
// nullptr when none can be had.
[[nodiscard]] void* allocate_aligned(size_t alignment, size_t bytes);

// Asks the system to start reading [offset, offset + length) of the open file or device fd
// into its cache in the background. Only a hint; failures are ignored.
void advise_will_need(int fd, uint64_t offset, uint64_t length);

// Has the allocator give every large block (4 MiB and more) its own mapping, returned to the
// system when freed. By default the allocator raises that bound as large blocks are freed and
// then keeps such blocks in its heaps, where a scan's and an index's passing buffers leave
// memory the process holds but no longer uses. Blocks below the bound stay in the heaps,
// where the next of their kind reuses them: a bound of a quarter MiB gave every photo's
// decode and every recovered file's buffers fresh mappings, each page of them a fault and
// each release a flush of every thread's TLB, which doubled a carving scan's time for no
// lower peak. A heap likewise keeps free memory at its top up to the bound before it gives it
// back. Called once at start.
void return_large_blocks_promptly();

// Gives the free memory of every allocator heap back to the system. The heaps of worker
// threads otherwise keep what a large command built and freed (the rows of a report of
// 100,000 files) for the life of the process.
void return_free_memory();

}  // namespace vl::platform
