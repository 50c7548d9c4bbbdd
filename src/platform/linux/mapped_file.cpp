#include "platform/mapped_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <mutex>

namespace vl::platform {

namespace {

using detail::GuardedRange;

// The innermost guard active on this thread, linked to the ones it is nested in. Plain
// pointers only: the handler may read nothing that needs constructing.
thread_local const GuardedRange* t_guarded = nullptr;

struct sigaction g_previous_bus {};
uintptr_t g_page_size = 4096;  // page_size(), set before the handler is installed: the handler may not call it
std::once_flag g_install_once;

void on_bus_error(int sig, siginfo_t* info, void* ucontext) {
  // Only a fault names the address that was read; a SIGBUS that a process sent (kill, raise,
  // sigqueue: si_code <= 0) carries whatever its sender put there and is nobody's read.
  const bool sent = info->si_code <= 0;
  const auto* addr = static_cast<const uint8_t*>(info->si_addr);
  const GuardedRange* range = sent ? nullptr : t_guarded;
  while (range != nullptr && !(addr >= range->begin && addr < range->end)) range = range->outer;
  if (range != nullptr) {
    // Marked first: a thread that reads the zeros below sees the mark when it next looks.
    range->damaged->store(true, std::memory_order_seq_cst);
    const uintptr_t page = reinterpret_cast<uintptr_t>(addr) & ~(g_page_size - 1);
    void* zeros = ::mmap(reinterpret_cast<void*>(page), g_page_size, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) return;  // the read is made again and finds zeros
  }
  // Not a guarded read: whatever handled the signal before, or what it would have done.
  if ((g_previous_bus.sa_flags & SA_SIGINFO) != 0) {
    if (g_previous_bus.sa_sigaction != nullptr) {
      g_previous_bus.sa_sigaction(sig, info, ucontext);
      return;
    }
  } else if (g_previous_bus.sa_handler == SIG_IGN) {
    if (sent) return;  // a fault cannot be ignored: the kernel ends the process for it
  } else if (g_previous_bus.sa_handler != SIG_DFL) {
    g_previous_bus.sa_handler(sig);
    return;
  }
  // The default action: a faulting instruction raises the signal again once this returns;
  // a sent signal is raised here (it is not blocked while this runs).
  ::signal(SIGBUS, SIG_DFL);
  if (sent) ::raise(sig);
}

void install_handler() {
  g_page_size = static_cast<uintptr_t>(MappedFile::page_size());
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &g_previous_bus);
}

}  // namespace

MappedFile::~MappedFile() { ::munmap(data_, len_); }

Result<std::unique_ptr<MappedFile>> MappedFile::map_read_only(int fd, uint64_t len) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(error_from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::NotSupported, "not a plain file");
  if (len == 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < len || len > SIZE_MAX) {
    return fail(ErrorKind::NotSupported, "file shorter than the mapping");
  }
  std::call_once(g_install_once, install_handler);
  void* data = ::mmap(nullptr, static_cast<size_t>(len), PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return fail(error_from_errno(errno));
  return std::unique_ptr<MappedFile>(new MappedFile(static_cast<uint8_t*>(data), len));
}

void MappedFile::release(uint64_t offset, uint64_t len) const {
  if (offset >= len_ || len == 0) return;
  const uint64_t page = page_size();
  const uint64_t end = len > len_ - offset ? len_ : offset + len;
  const uint64_t first = (offset + page - 1) / page * page;
  // The mapping's last page may be partial; it goes too when the range reaches the end.
  const uint64_t last = end == len_ ? (len_ + page - 1) / page * page : end / page * page;
  if (last > first) ::madvise(data_ + first, static_cast<size_t>(last - first), MADV_DONTNEED);
}

void MappedFile::prefault(uint64_t offset, uint64_t len) const {
  if (offset >= len_ || len == 0) return;
  const uint64_t page = page_size();
  const uint64_t first = offset / page * page;
  const uint64_t end = len > len_ - offset ? len_ : offset + len;
  // An error (a kernel without it, a page past the file's end now) changes nothing: the read
  // meets the page itself, under its guard.
  ::madvise(data_ + first, static_cast<size_t>(end - first), MADV_POPULATE_READ);
}

uint64_t MappedFile::page_size() {
  static const uint64_t size = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<uint64_t>(page) : uint64_t{4096};
  }();
  return size;
}

MappedReadGuard::MappedReadGuard(const MappedFile& mapping)
    : range_{mapping.data_, mapping.data_ + mapping.len_, &mapping.damaged_, t_guarded} {
  // The handler reads these on this thread only; the signal fence keeps the compiler from
  // moving the store after the reads it guards.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_guarded = &range_;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

MappedReadGuard::~MappedReadGuard() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_guarded = range_.outer;
}

}  // namespace vl::platform
