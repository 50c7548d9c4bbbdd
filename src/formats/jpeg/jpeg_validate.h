// Rates a JPEG held in memory from its marker structure and one full decode by libjpeg-turbo,
// every warning of which counts against the file.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/error.h"
#include "formats/common.h"

namespace vl::platform {
class Executor;
}

namespace vl::formats {

inline constexpr std::string_view kJpegMethod = "jpeg-structure+libjpeg-decode";

// {kJpegMethod, [issue], Invalid}.
ValidationReport jpeg_invalid_report(std::string_view issue);

// Never fails; the cancel flag is read by the marker walk and between decoded rows.
ValidationReport validate_jpeg(Bytes bytes, const CancelFlag& cancel);

// Whether one JPEG picture (an MJPEG frame) decodes whole without a warning about its data;
// nothing when it does, else the decoder's text.
std::optional<std::string> jpeg_picture_failure(Bytes bytes);

// While one lives, on its thread, the report of a check of `source` is remembered, and a later
// check of the same bytes (`source` itself or a copy of them anywhere) returns it without
// decoding again: the inspection of a photo and the check of a repair that left it as it was
// decode it once. The caller keeps `source` alive and unchanged while the scope lives.
class JpegCheckMemoScope {
 public:
  // `executor`: where work begun inside the scope for a later step runs (see attach); none,
  // and no such work is begun.
  explicit JpegCheckMemoScope(std::span<const uint8_t> source, platform::Executor* executor = nullptr);
  ~JpegCheckMemoScope();
  JpegCheckMemoScope(const JpegCheckMemoScope&) = delete;
  JpegCheckMemoScope& operator=(const JpegCheckMemoScope&) = delete;

  // Work one step of the repair inside the scope starts for a later one (a walk of the scan
  // begun while the inspection decodes): kept while the scope lives, released as it ends.
  // `attach` gives false when no scope on this thread is over `source` itself.
  static bool attach(std::span<const uint8_t> source, std::shared_ptr<void> work);
  static std::shared_ptr<void> attached(std::span<const uint8_t> source);
  // The executor of the scope on this thread over `source` itself; none when it was given none
  // or no such scope is open.
  static platform::Executor* executor(std::span<const uint8_t> source);

  struct Memo;

 private:
  std::unique_ptr<Memo> memo_;
  Memo* previous_ = nullptr;
};

}  // namespace vl::formats
