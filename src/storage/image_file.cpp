#include "storage/image_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "domain/text.h"
#include "storage/cached.h"
#include "storage/source_end.h"

namespace vl::storage {

ImageFileSource::~ImageFileSource() { ::close(fd_); }

void ImageFileSource::read_batch(std::span<BatchRead> reads) const {
  read_batch_scattered(*this, reads, 1, [&](std::span<platform::ScatteredRead> pieces) {
    platform::read_scattered(fd_, pieces);
  });
}

Result<size_t> ImageFileSource::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (offset >= len_) return size_t{0};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(len_ - offset, buf.size()));
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd_, buf.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(error_from_errno(errno));
    }
    if (got == 0) {
      // The file ends before the length it had when opened: it shrank under us. What was read
      // goes back; a read that finds nothing at all inside that length is a read error at the
      // offset where the data stopped, never an empty success.
      if (done == 0) return fail(ErrorKind::SourceReadError, std::string(kShortRead));
      break;
    }
    done += static_cast<size_t>(got);
  }
  return done;
}

Result<std::unique_ptr<ImageFileSource>> open_component_file(const std::string& path) {
  int fd;
  do {
    // O_NONBLOCK so that a FIFO cannot hang the open; it is refused just below.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  // Opening errors name the file: the user sees which of several files (segments, extents)
  // is missing or unreadable.
  auto named = [&](DomainError e) {
    e.message += ": " + path;
    return fail(std::move(e));
  };
  if (fd < 0) return named(error_from_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return named(error_from_errno(err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    // A folder given as a source is a source error, not a destination's.
    return named(DomainError(ErrorKind::SourceReadError, "source is a directory"));
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode)) {
    ::close(fd);
    return named(DomainError(ErrorKind::NotSupported, "source is not a file or disk"));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<ImageFileSource>(
      new ImageFileSource(fd, static_cast<uint64_t>(st.st_size), "image:" + path_fingerprint(path)));
}

std::optional<int> plain_file_descriptor(const BlockSource& source) {
  const BlockSource* inner = &source;
  if (const auto* cached = dynamic_cast<const CachedSource*>(inner)) inner = &cached->inner();
  const auto* file = dynamic_cast<const ImageFileSource*>(inner);
  if (file == nullptr || file->len() != source.len()) return std::nullopt;
  return file->file_descriptor();
}

void read_batch_scattered(const BlockSource& source, std::span<BatchRead> reads, uint64_t unit,
                          const std::function<void(std::span<platform::ScatteredRead>)>& scatter) {
  const uint64_t length = source.len();
  std::vector<platform::ScatteredRead> pieces;
  std::vector<BatchRead*> asked;
  pieces.reserve(reads.size());
  asked.reserve(reads.size());
  for (auto& r : reads) {
    const uint64_t n = r.into.size();
    const bool whole = r.offset <= length && n <= length - r.offset && r.offset % unit == 0 && n % unit == 0;
    if (whole && n != 0) {
      pieces.push_back({r.offset, r.into, 0});
      asked.push_back(&r);
    } else {
      r.ok = read_exact_at(source, r.offset, r.into).has_value();
    }
  }
  if (pieces.empty()) return;
  scatter(pieces);
  for (size_t i = 0; i < pieces.size(); ++i) {
    asked[i]->ok = pieces[i].result >= 0 && static_cast<uint64_t>(pieces[i].result) == pieces[i].into.size();
  }
}

std::string path_fingerprint(const std::string& path) {
  return fmt::format("{:016x}", fnv1a64(utf8_lossy(path)));
}

}  // namespace vl::storage
