/*
 * Puts bytes into an anonymous memory file that can be opened by path, and makes temporary folders
 * that are removed with their contents when their owner is destroyed.
 */
#include "platform/memory_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vl::platform {

Result<MemoryFile> memory_file(std::span<const uint8_t> bytes) {
  MemoryFile out;
  out.fd_ = UniqueFd(::memfd_create("vl-memory-file", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!out.fd_.valid()) return fail(ErrorKind::Internal, std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(out.fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands in for it.
    if (n <= 0) return fail(ErrorKind::Internal, std::strerror(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  // Nobody may change the bytes once they are handed out.
  (void)::fcntl(out.fd_.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
  // The path goes through this process's descriptor table, so it works only while the descriptor
  // stays open here.
  out.path_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(out.fd_.get());
  return out;
}

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Result<ScratchFolder> scratch_folder() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "vellarn-XXXXXX").string();
  // mkdtemp replaces the six X in place, so pattern then holds the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(ErrorKind::Internal, std::strerror(errno));
  ScratchFolder out;
  out.path_ = std::move(pattern);
  return out;
}

}  // namespace vl::platform
