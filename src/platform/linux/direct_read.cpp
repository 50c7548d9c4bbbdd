/*
 * Reads block devices and regular files past the page cache, through descriptors opened with
 * O_DIRECT where the file system allows it. open_direct_source opens the path, finds its length
 * and sector size and hands the descriptor to a source object. That object's read_at sends aligned
 * requests straight into the caller's buffer and passes others through an aligned temporary
 * buffer; both ways end in pread_all.
 */
#include "platform/direct_read.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/unique_fd.h"

namespace vl::platform {
namespace {

// Largest bounce buffer one unaligned read may use; larger reads are split.
constexpr size_t kMaxBounce = 16u * 1024 * 1024;

class LinuxDirectSource final : public BlockSource {
 public:
  LinuxDirectSource(UniqueFd fd, std::string path, uint64_t len, uint32_t sector)
      : fd_(std::move(fd)), path_(std::move(path)), len_(len), sector_(sector) {}

  std::string description() const override { return path_; }
  uint64_t len() const override { return len_; }
  uint32_t sector_size() const override { return sector_; }

  // Returns 0 at or past the end and may return fewer bytes than asked for, so callers must go by
  // the count.
  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset >= len_ || buf.empty()) return size_t{0};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), len_ - offset));
    const auto addr = reinterpret_cast<uintptr_t>(buf.data());
    if (addr % kDirectAlign == 0 && offset % kDirectAlign == 0) {
      // Whole aligned blocks go straight in; the tail of the source may be shorter.
      const size_t aligned = (want + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
      // Rounding up may ask for more than the buffer holds. If kDirectAlign were 4096, 1808 wanted
      // bytes would need a 4096-byte read: a 4096-byte buffer takes it directly, a 2000-byte one
      // goes through the bounce buffer.
      if (aligned <= buf.size()) return pread_all(buf.data(), aligned, offset, want);
    }
    return bounce_read(offset, buf.first(want));
  }

 private:
  [[nodiscard]] Result<size_t> pread_all(uint8_t* into, size_t size, uint64_t offset, size_t want) const {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd_.get(), into + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(error_from_errno(errno));
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    // size may have been rounded up beyond want, so the count is cut to what the caller asked for.
    return std::min(done, want);
  }

  // Reads the aligned blocks around the range and copies the wanted part out. If kDirectAlign were
  // 4096, 100 bytes at offset 5000 would give start 4096, lead 904 and span 4096.
  [[nodiscard]] Result<size_t> bounce_read(uint64_t offset, std::span<uint8_t> buf) const {
    const uint64_t start = offset / kDirectAlign * kDirectAlign;
    const size_t lead = static_cast<size_t>(offset - start);
    const size_t span = std::min(kMaxBounce, (lead + buf.size() + kDirectAlign - 1) / kDirectAlign * kDirectAlign);
    std::unique_ptr<uint8_t, decltype(&std::free)> tmp(static_cast<uint8_t*>(std::aligned_alloc(kDirectAlign, span)),
                                                     &std::free);
    if (!tmp) return fail(ErrorKind::LimitExceeded, "out of memory for a direct read");
    VL_TRY(size_t got, pread_all(tmp.get(), span, start, span));
    // The source ended before the requested offset, so only lead bytes, or not even those, came
    // back.
    if (got <= lead) return size_t{0};
    const size_t n = std::min(buf.size(), got - lead);
    std::memcpy(buf.data(), tmp.get() + lead, n);
    return n;
  }

  UniqueFd fd_;
  std::string path_;
  uint64_t len_;
  uint32_t sector_;
};

}  // namespace

Result<DirectSource> open_direct_source(const std::string& path) {
  DirectSource out;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
  // Recorded before the fallback below, so it stays false when the file is opened through the page
  // cache.
  out.direct = fd.valid();
  // EINVAL is how open reports that O_DIRECT is not supported; other errors, such as a missing
  // file, would not go away without the flag.
  if (!fd.valid() && errno == EINVAL) fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(error_from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(error_from_errno(errno));
  uint64_t len = 0;
  // Kept for regular files and for devices that do not report a logical sector size.
  uint32_t sector = 512;
  if (S_ISBLK(st.st_mode)) {
    // fstat gives no usable size for a block device, so the kernel is asked for its length in
    // bytes.
    if (::ioctl(fd.get(), BLKGETSIZE64, &len) != 0) return std::unexpected(error_from_errno(errno));
    int ssz = 0;
    if (::ioctl(fd.get(), BLKSSZGET, &ssz) == 0 && ssz > 0) sector = static_cast<uint32_t>(ssz);
  } else if (S_ISREG(st.st_mode)) {
    len = static_cast<uint64_t>(st.st_size);
  } else {
    return fail(ErrorKind::NotSupported, "not a block device or a file: " + path);
  }
  out.source = std::make_unique<LinuxDirectSource>(std::move(fd), path, len, sector);
  return out;
}

}  // namespace vl::platform
