// The E01 reader over libewf. libewf keeps a read position and chunk cache per handle, so
// every call into a handle is serialised.
#include <libewf.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "platform/file_system.h"
#include "storage/e01.h"
#include "storage/image_file.h"

namespace vl::storage {
namespace {

E01ReaderError reader_error(libewf_error_t*& error, const char* fallback) {
  E01ReaderError out;
  out.cls = E01ReaderError::Class::Other;
  if (error != nullptr) {
    std::vector<char> text(1024, '\0');
    if (libewf_error_sprint(error, text.data(), text.size()) > 0) out.text = text.data();
    libewf_error_free(&error);
  }
  // libewf prints one line per frame of its error stack; the first names the failure.
  if (auto nl = out.text.find('\n'); nl != std::string::npos) out.text.resize(nl);
  while (!out.text.empty() && (out.text.back() == '.' || out.text.back() == ' ')) out.text.pop_back();
  if (out.text.empty()) out.text = fallback;
  return out;
}

class LibewfReader final : public E01Reader {
 public:
  LibewfReader(libewf_handle_t* handle, std::vector<std::string> segments, bool own_tables, uint64_t chunk,
               uint64_t media, uint64_t sector, std::string missing, uint64_t missing_from)
      : handle_(handle),
        segments_(std::move(segments)),
        own_tables_(own_tables),
        chunk_size_(chunk),
        media_size_(media),
        sector_(sector),
        missing_(std::move(missing)),
        missing_from_(missing_from) {}
  ~LibewfReader() override {
    libewf_handle_close(handle_, nullptr);
    libewf_handle_free(&handle_, nullptr);
  }
  LibewfReader(const LibewfReader&) = delete;
  LibewfReader& operator=(const LibewfReader&) = delete;

  uint64_t chunk_size() const override { return chunk_size_; }
  uint64_t chunk_count() const override {
    return chunk_size_ == 0 ? 0 : media_size_ / chunk_size_ + (media_size_ % chunk_size_ != 0 ? 1 : 0);
  }
  uint64_t media_size() const override { return media_size_; }
  std::vector<std::string> chunk_segments() const override {
    return own_tables_ ? segments_ : std::vector<std::string>{};
  }

  std::optional<std::array<uint8_t, 16>> stored_md5() const override {
    std::array<uint8_t, 16> out{};
    std::lock_guard lock(mu_);
    if (libewf_handle_get_md5_hash(handle_, out.data(), out.size(), nullptr) != 1) return std::nullopt;
    return out;
  }
  std::optional<std::array<uint8_t, 20>> stored_sha1() const override {
    std::array<uint8_t, 20> out{};
    std::lock_guard lock(mu_);
    if (libewf_handle_get_sha1_hash(handle_, out.data(), out.size(), nullptr) != 1) return std::nullopt;
    return out;
  }

  [[nodiscard]] std::expected<size_t, E01ReaderError> read(uint64_t offset, std::span<uint8_t> buf) const override {
    if (!missing_.empty() && offset + buf.size() > missing_from_) {
      if (offset >= missing_from_) {
        return std::unexpected(E01ReaderError{
            E01ReaderError::Class::Other, {},
            "segment " + missing_ + " is missing: the disk from byte " + std::to_string(missing_from_) +
                " on cannot be read (put the segment file beside the others)"});
      }
      buf = buf.first(static_cast<size_t>(missing_from_ - offset));
    }
    std::lock_guard lock(mu_);
    // This libewf leaks a chunk buffer each time it meets a damaged chunk, so a chunk known to
    // be damaged is never handed to it again.
    if (known_damaged(offset, buf.size())) {
      return std::unexpected(E01ReaderError{E01ReaderError::Class::Other, {}, "chunk data missing or corrupt"});
    }
    libewf_error_t* error = nullptr;
    ssize_t got = libewf_handle_read_random(handle_, buf.data(), buf.size(), static_cast<off64_t>(offset), &error);
    if (got < 0) return std::unexpected(reader_error(error, "read failed"));
    if (touches_damaged_chunk(offset, static_cast<uint64_t>(got))) {
      return std::unexpected(E01ReaderError{E01ReaderError::Class::Other, {}, "chunk data missing or corrupt"});
    }
    return static_cast<size_t>(got);
  }

  // libewf gives no chunk locations; they come from the segments' own chunk tables.
  [[nodiscard]] std::expected<E01ChunkLocation, E01ReaderError> chunk_location(uint64_t chunk) const override {
    uint64_t first = 0;
    for (size_t i = 0; i < segments_.size(); ++i) {
      auto file = open_component_file(segments_[i]);
      if (!file) return std::unexpected(E01ReaderError{E01ReaderError::Class::Other, {}, file.error().message});
      auto scan = scan_e01_segment(**file, first, chunk);
      if (!scan) return std::unexpected(E01ReaderError{E01ReaderError::Class::Other, {}, scan.error().message});
      if (scan->found) {
        E01ChunkLocation loc = *scan->found;
        loc.segment_index = static_cast<uint32_t>(i);
        return loc;
      }
      first += scan->chunks;
    }
    return std::unexpected(E01ReaderError{E01ReaderError::Class::Other, {}, "chunk not in any table"});
  }

 private:
  // libewf fills a missing or corrupt chunk with zeros and only records a checksum error; a
  // read that touches such a chunk is reported as failed instead of handing zeros out as data.
  // Called with mu_ held.
  bool touches_damaged_chunk(uint64_t offset, uint64_t n) const {
    uint32_t count = 0;
    if (n == 0 || libewf_handle_get_number_of_checksum_errors(handle_, &count, nullptr) != 1) return false;
    // libewf merges neighbouring ranges and grows them in place, so every range is looked at.
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t first = 0, sectors = 0;
      if (libewf_handle_get_checksum_error(handle_, i, &first, &sectors, nullptr) != 1) continue;
      const uint64_t start = first * sector_;
      const uint64_t end = start + sectors * sector_;
      if (start < offset + n && end > offset) {
        remember_damaged(start, end);
        return true;
      }
    }
    return false;
  }

  // Disjoint ranges [start, end), merged on insert. Called with mu_ held.
  void remember_damaged(uint64_t start, uint64_t end) const {
    auto it = damaged_.upper_bound(start);
    if (it != damaged_.begin() && std::prev(it)->second >= start) {
      --it;
      start = it->first;
    }
    while (it != damaged_.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = damaged_.erase(it);
    }
    damaged_.emplace(start, end);
  }
  bool known_damaged(uint64_t offset, uint64_t n) const {
    if (damaged_.empty() || n == 0) return false;
    auto it = damaged_.lower_bound(offset + n);
    if (it == damaged_.begin()) return false;
    return std::prev(it)->second > offset;
  }

  mutable std::mutex mu_;
  mutable std::map<uint64_t, uint64_t> damaged_;
  libewf_handle_t* handle_;
  std::vector<std::string> segments_;
  bool own_tables_;  // segments_ is the version 1 set our own discovery found, of a disk format
  uint64_t chunk_size_;
  uint64_t media_size_;
  uint64_t sector_;
  std::string missing_;        // the first missing segment's name; empty when the set is whole
  uint64_t missing_from_ = 0;  // where its data would begin on the disk
};

// A segment libewf may open: anything but a FIFO, a socket or a character device. A missing
// file is left to libewf, which reports it.
bool openable_segment(const std::string& path) {
  const auto info = platform::path_info(path);
  return !info || !info->is_stream();
}

bool starts_with(const std::string& path, const uint8_t (&signature)[8]) {
  uint8_t head[8] = {};
  auto fd = platform::open_read_only(path, {.nonblocking = true});
  if (!fd) return false;
  const auto got = platform::read_fully_at(fd->get(), head, 0);
  return got && *got == sizeof head && std::equal(std::begin(head), std::end(head), std::begin(signature));
}

bool has_version1_signature(const std::string& path) {
  static constexpr uint8_t kEvf1[8] = {0x45, 0x56, 0x46, 0x09, 0x0D, 0x0A, 0xFF, 0x00};
  return starts_with(path, kEvf1);
}

// libewf 20140813 reads only version 1 sets; a version 2 set it refuses is said to be one.
E01ReaderError explain_open_failure(const std::string& path, E01ReaderError error) {
  static constexpr uint8_t kEvf2[8] = {0x45, 0x56, 0x46, 0x32, 0x0D, 0x0A, 0x81, 0x00};
  if (starts_with(path, kEvf2)) error.text = "EWF2 (Ex01) images cannot be read by this reader";
  return error;
}

}  // namespace

std::expected<std::unique_ptr<E01Reader>, E01ReaderError> open_libewf_reader(const std::string& path) {
  // An unreadable first segment is an operating-system failure, reported as one. Nonblocking
  // so that a FIFO cannot hang the open.
  if (auto fd = platform::open_read_only(path, {.nonblocking = true}); !fd) {
    E01ReaderError err;
    err.cls = E01ReaderError::Class::Io;
    err.io = IoFailure::from_errno(fd.error().os_code);
    return std::unexpected(err);
  }
  libewf_error_t* error = nullptr;
  std::vector<std::string> segments;
  std::string missing;
  std::string damaged;
  uint64_t chunks_present = 0;
  const bool own_discovery = has_version1_signature(path);
  if (own_discovery) {
    // Our own discovery: it finds segments whatever the case of their extension, refuses
    // duplicates and foreign segments, and names a missing one.
    auto set = find_e01_segment_set(path);
    if (!set) return std::unexpected(E01ReaderError{E01ReaderError::Class::Other, {}, set.error().message.substr(5)});
    segments = std::move(set->paths);
    missing = std::move(set->missing);
    chunks_present = set->chunks_present;
    damaged = std::move(set->damaged);
  } else {
    char** names = nullptr;
    int count = 0;
    if (libewf_glob(path.c_str(), path.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &error) != 1) {
      return std::unexpected(explain_open_failure(path, reader_error(error, "segment files not found")));
    }
    segments.assign(names, names + count);
    libewf_glob_free(names, count, nullptr);
  }
  // libewf opens every segment with a blocking open and reads it to its end: a FIFO or a
  // character device planted among the segments would hang the open for ever.
  for (const auto& segment : segments) {
    if (!openable_segment(segment)) {
      return std::unexpected(E01ReaderError{E01ReaderError::Class::Other, {},
                                            "segment file " + std::filesystem::path(segment).filename().string() +
                                                " is not a regular file"});
    }
  }
  std::vector<char*> names;
  for (auto& segment : segments) names.push_back(segment.data());
  libewf_handle_t* handle = nullptr;
  if (libewf_handle_initialize(&handle, &error) != 1) {
    return std::unexpected(reader_error(error, "reader initialisation failed"));
  }
  int opened = libewf_handle_open(handle, names.data(), static_cast<int>(names.size()), libewf_get_access_flags_read(),
                                  &error);
  if (opened != 1) {
    auto err = explain_open_failure(path, reader_error(error, "open failed"));
    // libewf says only that its file pool failed; the segment our own reading found damaged
    // is what the user can act on.
    if (!damaged.empty()) {
      err.text = "segment " + damaged + "; the set cannot be opened (a segment cut short or damaged: copy it again)";
    }
    libewf_handle_free(&handle, nullptr);
    return std::unexpected(err);
  }
  size32_t chunk = 0;
  size64_t media = 0;
  uint32_t sector = 0;
  if (libewf_handle_get_chunk_size(handle, &chunk, &error) != 1 ||
      libewf_handle_get_media_size(handle, &media, &error) != 1 ||
      libewf_handle_get_bytes_per_sector(handle, &sector, &error) != 1) {
    auto err = reader_error(error, "media values unavailable");
    libewf_handle_close(handle, nullptr);
    libewf_handle_free(&handle, nullptr);
    return std::unexpected(err);
  }
  // A set so damaged that not even its media size survived reads as nothing at all; say so.
  if (media == 0 && libewf_handle_segment_files_corrupted(handle, nullptr) == 1) {
    libewf_handle_close(handle, nullptr);
    libewf_handle_free(&handle, nullptr);
    return std::unexpected(E01ReaderError{E01ReaderError::Class::Other, {}, "segment files are damaged or incomplete"});
  }
  // Chunks are located through the segments' own tables only for the disk formats whose
  // chunks are zlib streams or data followed by its Adler-32, as this reader knows them.
  uint8_t format = LIBEWF_FORMAT_UNKNOWN;
  const bool own_tables =
      own_discovery && libewf_handle_get_format(handle, &format, nullptr) == 1 &&
      ((format >= LIBEWF_FORMAT_ENCASE1 && format <= LIBEWF_FORMAT_ENCASE7) || format == LIBEWF_FORMAT_FTK_IMAGER ||
       (format >= LIBEWF_FORMAT_LINEN5 && format <= LIBEWF_FORMAT_LINEN7) || format == LIBEWF_FORMAT_EWFX);
  const uint64_t missing_from = chunks_present > UINT64_MAX / std::max<uint64_t>(chunk, 1) ? UINT64_MAX : chunks_present * chunk;
  return std::make_unique<LibewfReader>(handle, std::move(segments), own_tables, chunk, media, sector == 0 ? 512 : sector,
                                        std::move(missing), missing_from);
}

}  // namespace vl::storage
