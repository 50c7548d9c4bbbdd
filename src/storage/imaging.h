// Disk imaging: copies a source into a raw image file in passes guided by an imaging map
// (large reads first, jumping over trouble; failed areas read backwards; then sector by
// sector), zero-filling what stays unreadable and taking the image's SHA-256.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "domain/block_source.h"
#include "domain/error.h"
#include "domain/scan.h"
#include "platform/executor.h"
#include "platform/output_file.h"
#include "storage/imaging_map.h"

namespace vl::storage {

// An output-side failure: DestinationInvalid with "<message> (os error <code>)".
using platform::destination_error_from_errno;
using platform::destination_error;

// The image file of a run, open for reading and writing. Never a source.
class ImagingFile {
 public:
  ImagingFile(ImagingFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ImagingFile& operator=(ImagingFile&& other) noexcept;
  ImagingFile(const ImagingFile&) = delete;
  ImagingFile& operator=(const ImagingFile&) = delete;
  ~ImagingFile();

  // A new file, created exclusively (an existing file or a symbolic link is refused).
  [[nodiscard]] static Result<ImagingFile> create(const std::string& path);
  // An existing image, to resume a run into it.
  [[nodiscard]] static Result<ImagingFile> open_existing(const std::string& path);

  [[nodiscard]] Result<uint64_t> size() const;
  [[nodiscard]] Status extend_to(uint64_t len);
  [[nodiscard]] Status write_at(uint64_t offset, std::span<const uint8_t> data);
  // Fills buf from offset; fewer bytes only at the end of the file.
  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const;
  [[nodiscard]] Status flush();

 private:
  explicit ImagingFile(int fd) : fd_(fd) {}
  int fd_;
};

struct ImagingOptions {
  uint64_t block_size = 1'048'576;
  uint64_t skip_size = 65'536;
  uint64_t max_skip_size = 67'108'864;
  uint32_t retries = 1;
  bool reverse = true;
};

struct ImagingOutcome {
  std::optional<std::string> sha256;
  uint64_t bytes_copied = 0;
  uint64_t bytes_unreadable = 0;
  uint64_t bytes_reverse = 0;
  bool cancelled = false;
};

// Called by the run on its own thread right after each progress report. The imaging job's
// checkpoint may hold the run there while the job is paused, and from time to time flushes
// the image and saves the map.
class ImagingCheckpoint {
 public:
  virtual ~ImagingCheckpoint() = default;
  virtual void checkpoint(const ImagingMap& map, ImagingFile& image) = 0;
};

class NullImagingCheckpoint final : public ImagingCheckpoint {
 public:
  void checkpoint(const ImagingMap&, ImagingFile&) override {}
};

// The saving half of the imaging job's checkpoint: flushes the image and then saves the map
// when at least `interval` has passed since the last save. Failures here are not fatal to
// the run; the last one is kept for the job's final report, and the job's final save (after
// the run) must succeed on its own.
class ImagingMapSaver : public ImagingCheckpoint {
 public:
  ImagingMapSaver(std::string map_path, MapFileWriter writer, std::chrono::milliseconds interval = std::chrono::seconds(2))
      : map_path_(std::move(map_path)), writer_(std::move(writer)), interval_(interval) {}

  void checkpoint(const ImagingMap& map, ImagingFile& image) override;
  // Flushes the image, then saves the map; both failures are returned. The next save by
  // checkpoint comes an interval after this one.
  [[nodiscard]] Status save_now(const ImagingMap& map, ImagingFile& image);
  const std::optional<DomainError>& last_error() const { return last_error_; }

 private:
  std::string map_path_;
  MapFileWriter writer_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_save_{};
  std::optional<DomainError> last_error_;
};

inline constexpr uint64_t kImagingReadBackChunk = 1'048'576;
inline constexpr const char* kImagingEngineId = "imaging";

// The caller makes sure that map.source_len() equals source.len(). The image's checksum is
// computed on `executor` beside the copying.
[[nodiscard]]
Result<ImagingOutcome> run_imaging(const BlockSource& source, ImagingFile& image, ImagingMap& map,
                                   const ImagingOptions& options, ProgressSink& sink, const CancelFlag& cancel,
                                   ImagingCheckpoint& checkpoint, platform::Executor& executor);

}  // namespace vl::storage
