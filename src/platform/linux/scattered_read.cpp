// Scattered reads through an io_uring submission queue of the calling thread, with positioned
// reads as the fallback where io_uring is missing or refused (old kernels, containers whose
// seccomp filter or io_uring_disabled setting forbids it).
#include "platform/scattered_read.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "platform/memory.h"

namespace vl::platform {
namespace {

constexpr unsigned kRingEntries = 256;
constexpr size_t kMaxRefusals = 1000;  // io_uring_enter's passing refusals in a row before the ring is given up
std::atomic<uint64_t> queued_bytes{0};

constexpr auto kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// A positioned read, repeated when interrupted and continued after a short read, so that a
// request comes back short only at the end of the file.
int64_t read_fully(int fd, uint64_t offset, std::span<uint8_t> into) {
  size_t done = 0;
  while (done < into.size()) {
    if (offset > kMaxOffset - done) break;
    const ssize_t got = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return done != 0 ? static_cast<int64_t>(done) : -int64_t{errno};
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

void read_in_turn(int fd, std::span<ScatteredRead* const> reads) {
  // Hinted first, so that a device still works on the later ones while the first is read.
  if (reads.size() > 1) {
    for (const ScatteredRead* r : reads) advise_will_need(fd, r->offset, r->into.size());
  }
  for (ScatteredRead* r : reads) r->result = read_fully(fd, r->offset, r->into);
}

class Ring {
 public:
  static std::unique_ptr<Ring> create() {
    io_uring_params params{};
    const long fd = ::syscall(__NR_io_uring_setup, kRingEntries, &params);
    if (fd < 0) return nullptr;
    auto ring = std::unique_ptr<Ring>(new Ring(static_cast<int>(fd)));
    if (!ring->map(params)) return nullptr;
    return ring;
  }

  ~Ring() {
    if (sqes_ != MAP_FAILED) ::munmap(sqes_, sqes_len_);
    if (cq_ptr_ != MAP_FAILED && cq_ptr_ != sq_ptr_) ::munmap(cq_ptr_, cq_len_);
    if (sq_ptr_ != MAP_FAILED) ::munmap(sq_ptr_, sq_len_);
    ::close(fd_);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Reads every request. False when the ring failed: the requests it did not complete are
  // left pending, and none of their buffers is written by the system any more.
  bool read(int fd, std::span<ScatteredRead* const> reads, std::vector<bool>& pending) {
    pending.assign(reads.size(), true);
    size_t next = 0, in_flight = 0, unsubmitted = 0, refused = 0;
    while (next < reads.size() || unsubmitted != 0 || in_flight != 0) {
      // Queue as many as the ring holds; at most a ring's worth is ever in flight, so the
      // completion queue (twice as large) cannot overflow.
      unsigned tail = std::atomic_ref<unsigned>(*sq_tail_).load(std::memory_order_relaxed);
      while (next < reads.size() && in_flight + unsubmitted < sq_entries_) {
        const ScatteredRead& r = *reads[next];
        const unsigned index = tail & sq_mask_;
        io_uring_sqe& sqe = sqes_[index];
        std::memset(&sqe, 0, sizeof sqe);
        sqe.opcode = IORING_OP_READ;
        sqe.fd = fd;
        sqe.off = r.offset;
        sqe.addr = reinterpret_cast<uint64_t>(r.into.data());
        sqe.len = static_cast<uint32_t>(r.into.size());
        sqe.user_data = next;
        sq_array_[index] = index;
        ++tail;
        ++next;
        ++unsubmitted;
      }
      std::atomic_ref<unsigned>(*sq_tail_).store(tail, std::memory_order_release);
      // Submits what is queued and waits for at least one completion.
      const long entered = ::syscall(__NR_io_uring_enter, fd_, static_cast<unsigned>(unsubmitted), 1u,
                                     IORING_ENTER_GETEVENTS, nullptr, 0);
      if (entered < 0) {
        const bool passing = errno == EINTR || errno == EAGAIN || errno == EBUSY;
        if (!passing || ++refused > kMaxRefusals) return drain(reads, pending, in_flight);
      } else {
        refused = 0;
        unsubmitted -= std::min(unsubmitted, static_cast<size_t>(entered));
        in_flight += static_cast<size_t>(entered);
      }
      in_flight -= std::min(in_flight, reap(reads, pending));
    }
    return true;
  }

 private:
  explicit Ring(int fd) : fd_(fd) {}

  bool map(const io_uring_params& p) {
    sq_len_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    cq_len_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    if (single) sq_len_ = cq_len_ = std::max(sq_len_, cq_len_);
    const int prot = PROT_READ | PROT_WRITE, flags = MAP_SHARED | MAP_POPULATE;
    sq_ptr_ = ::mmap(nullptr, sq_len_, prot, flags, fd_, IORING_OFF_SQ_RING);
    if (sq_ptr_ == MAP_FAILED) return false;
    cq_ptr_ = single ? sq_ptr_ : ::mmap(nullptr, cq_len_, prot, flags, fd_, IORING_OFF_CQ_RING);
    if (cq_ptr_ == MAP_FAILED) return false;
    sqes_len_ = p.sq_entries * sizeof(io_uring_sqe);
    sqes_ = static_cast<io_uring_sqe*>(::mmap(nullptr, sqes_len_, prot, flags, fd_, IORING_OFF_SQES));
    if (sqes_ == MAP_FAILED) return false;
    auto* sq = static_cast<uint8_t*>(sq_ptr_);
    auto* cq = static_cast<uint8_t*>(cq_ptr_);
    // The ring's indices are shared with the kernel; they are only read and written whole.
    sq_tail_ = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
    sq_mask_ = *reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
    sq_entries_ = p.sq_entries;
    sq_array_ = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
    cq_head_ = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
    cq_tail_ = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
    cq_mask_ = *reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
    return true;
  }

  size_t reap(std::span<ScatteredRead* const> reads, std::vector<bool>& pending) {
    unsigned head = std::atomic_ref<unsigned>(*cq_head_).load(std::memory_order_relaxed);
    const unsigned tail = std::atomic_ref<unsigned>(*cq_tail_).load(std::memory_order_acquire);
    size_t done = 0;
    uint64_t read = 0;
    for (; head != tail; ++head, ++done) {
      const io_uring_cqe& cqe = cqes_[head & cq_mask_];
      const auto i = static_cast<size_t>(cqe.user_data);
      if (i >= reads.size()) continue;
      ScatteredRead& r = *reads[i];
      // A whole read or a lasting error is final; a short, interrupted or postponed one is
      // read again in turn.
      const bool whole = cqe.res >= 0 && static_cast<uint64_t>(cqe.res) == r.into.size();
      const bool failed = cqe.res < 0 && cqe.res != -EINTR && cqe.res != -EAGAIN;
      if (whole || failed) {
        r.result = cqe.res;
        pending[i] = false;
      }
      if (cqe.res > 0) read += static_cast<uint64_t>(cqe.res);
    }
    std::atomic_ref<unsigned>(*cq_head_).store(head, std::memory_order_release);
    queued_bytes.fetch_add(read, std::memory_order_relaxed);
    return done;
  }

  // The ring failed: wait for what it still reads, so that no buffer is written afterwards.
  bool drain(std::span<ScatteredRead* const> reads, std::vector<bool>& pending, size_t in_flight) {
    while (in_flight != 0) {
      const long entered = ::syscall(__NR_io_uring_enter, fd_, 0u, 1u, IORING_ENTER_GETEVENTS, nullptr, 0);
      if (entered < 0 && errno != EINTR && errno != EAGAIN && errno != EBUSY) break;
      in_flight -= std::min(in_flight, reap(reads, pending));
    }
    return false;
  }

  int fd_;
  void* sq_ptr_ = MAP_FAILED;
  void* cq_ptr_ = MAP_FAILED;
  size_t sq_len_ = 0, cq_len_ = 0, sqes_len_ = 0;
  io_uring_sqe* sqes_ = static_cast<io_uring_sqe*>(MAP_FAILED);
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0, sq_entries_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
};

// One ring per thread, made when the thread first reads this way. A thread where it cannot be
// made, or where it failed, reads in turn from then on.
struct ThreadRing {
  std::unique_ptr<Ring> ring;
  bool tried = false;
};

ThreadRing& thread_ring() {
  thread_local ThreadRing state;
  if (!state.tried) {
    state.tried = true;
    state.ring = Ring::create();
  }
  return state;
}

}  // namespace

void read_scattered(int fd, std::span<ScatteredRead> reads) {
  std::vector<ScatteredRead*> queued;
  queued.reserve(reads.size());
  for (auto& r : reads) {
    r.result = 0;
    if (r.into.empty()) continue;
    if (fd < 0) {
      r.result = -EBADF;
    } else if (r.offset > kMaxOffset || r.into.size() > std::numeric_limits<uint32_t>::max()) {
      r.result = -EINVAL;
    } else {
      queued.push_back(&r);
    }
  }
  ThreadRing& state = thread_ring();
  if (queued.size() < 2 || state.ring == nullptr) return read_in_turn(fd, queued);
  std::vector<bool> pending;
  if (!state.ring->read(fd, queued, pending)) state.ring.reset();
  // What the ring left unread, or read only in part, is read in turn.
  for (size_t i = 0; i < queued.size(); ++i) {
    if (pending[i]) queued[i]->result = read_fully(fd, queued[i]->offset, queued[i]->into);
  }
}

uint64_t queued_bytes_read() { return queued_bytes.load(std::memory_order_relaxed); }

}  // namespace vl::platform
