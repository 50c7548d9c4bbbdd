/*
 * Provides two kinds of temporary storage: bytes held in a sealed in-memory file that can be
 * opened by path, and a uniquely named folder on disk that is deleted with its contents when its
 * owner is destroyed.
 */
#include "platform/memory_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/output_file.h"

namespace vl::platform {

Result<MemoryFile> memory_file(std::span<const uint8_t> bytes) {
  MemoryFile out;
  out.fd_ = UniqueFd(::memfd_create("vl-memory-file", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!out.fd_.valid()) return fail(ErrorKind::Internal, os_error_text(errno));
  if (auto written = write_fully(out.fd_.get(), bytes); !written) {
    const DomainError failure = output_write_error(written.error());
    return fail(failure.retold(ErrorKind::Internal, failure.message));
  }
  // Nobody may change the bytes once they are handed out.
  (void)::fcntl(out.fd_.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
  // The path names this process by number rather than as self, so another process can resolve it
  // too, but only while this descriptor stays open.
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
  // mkdtemp replaces the X's in place, so pattern then holds the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(ErrorKind::Internal, os_error_text(errno));
  ScratchFolder out;
  out.path_ = std::move(pattern);
  return out;
}

}  // namespace vl::platform
