// A read-only memory mapping of a plain file, for scans that read a whole image once and want
// its bytes without copying them out of the page cache.
//
// A mapped page that cannot be read (the file shrank, the disk under it failed) would raise
// SIGBUS. While a thread holds a MappedReadGuard for a mapping, such a page is replaced by a
// page of zeros and the mapping is marked damaged instead: its bytes can no longer be trusted,
// so a reader checks damaged() after reading and reads the same range the ordinary way when
// it is set. The mark is never cleared, so a page replaced for one thread is noticed by every
// other thread that reads the mapping.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "domain/error.h"

namespace vl::platform {

class MappedFile {
 public:
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps [0, len) of fd (opened read-only) with PROT_READ; the file must be a regular file at
  // least len bytes long. The descriptor is not kept.
  [[nodiscard]] static Result<std::unique_ptr<MappedFile>> map_read_only(int fd, uint64_t len);

  std::span<const uint8_t> bytes() const { return {data_, len_}; }
  uint64_t len() const { return len_; }

  // Lets go of the pages wholly inside [offset, offset + len) once they were read: the bytes
  // stay in the page cache and are mapped again if read again, but the process does not keep
  // the whole file mapped in (its resident size stays that of what it still reads).
  void release(uint64_t offset, uint64_t len) const;

  // Maps in the pages of [offset, offset + len) in one go, ahead of a read that goes through all
  // of them (a write from the mapping, say), instead of page by page as the read meets them.
  // Only a hint: a page that cannot be read is left for the read, as if not asked.
  void prefault(uint64_t offset, uint64_t len) const;

  // The unit release() lets go of: a range's partial pages at either end stay mapped.
  static uint64_t page_size();

  // Whether a guarded read met a page that could not be read (see above).
  bool damaged() const { return damaged_.load(std::memory_order_seq_cst); }

 private:
  friend class MappedReadGuard;
  MappedFile(uint8_t* data, uint64_t len) : data_(data), len_(len) {}

  uint8_t* data_;
  uint64_t len_;
  mutable std::atomic<bool> damaged_{false};
};

namespace detail {
// A guard's mapping as the signal handler reads it, linked to the guard it is nested in.
struct GuardedRange {
  const uint8_t* begin;
  const uint8_t* end;
  std::atomic<bool>* damaged;
  const GuardedRange* outer;
};
}  // namespace detail

// Makes reads of one mapping on the calling thread safe against SIGBUS for its lifetime (see
// above). Guards nest, and the mappings of the guards a guard is nested in stay guarded.
class MappedReadGuard {
 public:
  explicit MappedReadGuard(const MappedFile& mapping);
  ~MappedReadGuard();
  MappedReadGuard(const MappedReadGuard&) = delete;
  MappedReadGuard& operator=(const MappedReadGuard&) = delete;

 private:
  detail::GuardedRange range_;
};

}  // namespace vl::platform
