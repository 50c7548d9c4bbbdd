#include "storage/image_file.h"

#include <fmt/format.h>

#include "domain/text.h"
#include "platform/file_system.h"
#include "platform/unique_fd.h"
#include "storage/cached.h"
#include "storage/source_end.h"

namespace vl::storage {

// The source owns its descriptor: closed here.
ImageFileSource::~ImageFileSource() { platform::UniqueFd owned(fd_); }

void ImageFileSource::read_batch(std::span<BatchRead> reads) const {
  read_batch_scattered(*this, reads, 1, [&](std::span<platform::ScatteredRead> pieces) {
    platform::read_scattered(fd_, pieces);
  });
}

Result<size_t> ImageFileSource::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (offset >= len_) return size_t{0};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(len_ - offset, buf.size()));
  const auto got = platform::read_fully_at(fd_, buf.first(n), offset);
  if (!got) return fail(got.error());
  // Fewer bytes: the file ends before the length it had when opened, it shrank under us. What
  // was read goes back; a read that finds nothing at all inside that length is a read error at
  // the offset where the data stopped, never an empty success.
  if (*got == 0 && n > 0) return fail(ErrorKind::SourceReadError, std::string(kShortRead));
  return *got;
}

Result<std::unique_ptr<ImageFileSource>> open_component_file(const std::string& path) {
  // Nonblocking so that a FIFO cannot hang the open; it is refused just below.
  auto fd = platform::open_read_only(path, {.nonblocking = true});
  // Opening errors name the file: the user sees which of several files (segments, extents)
  // is missing or unreadable.
  auto named = [&](DomainError e) {
    e.message += ": " + path;
    return fail(std::move(e));
  };
  if (!fd) return named(fd.error());
  const auto info = platform::path_info(fd->get());
  if (!info) return named(info.error());
  if (info->is_folder()) {
    // A folder names no source to read: it is refused as a path that cannot be used, with
    // the kind every such refusal carries.
    return named(DomainError(ErrorKind::DestinationInvalid, "source is a directory"));
  }
  if (info->is_stream()) return named(DomainError(ErrorKind::NotSupported, "source is not a file or disk"));
  platform::stop_nonblocking(fd->get());
  return std::unique_ptr<ImageFileSource>(
      new ImageFileSource(fd->release(), info->size, "image:" + path_fingerprint(path)));
}

std::optional<int> plain_file_descriptor(const BlockSource& source) {
  const BlockSource* inner = &source;
  if (const auto* cached = dynamic_cast<const CachedSource*>(inner)) inner = &cached->inner();
  const auto* file = dynamic_cast<const ImageFileSource*>(inner);
  if (file == nullptr || file->len() != source.len()) return std::nullopt;
  return file->file_descriptor();
}

std::unique_ptr<const platform::MappedFile> map_plain_image(const BlockSource& source) {
  const auto fd = plain_file_descriptor(source);
  if (!fd || source.len() == 0) return nullptr;
  auto mapped = platform::MappedFile::map_read_only(*fd, source.len());
  if (!mapped) return nullptr;  // the reads serve as before
  return std::move(*mapped);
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
