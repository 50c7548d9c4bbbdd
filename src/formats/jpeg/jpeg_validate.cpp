#include "formats/jpeg/jpeg_validate.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_scan.h"
#include "formats/thumbnail.h"

namespace vl::formats {

namespace {

// A decoder's verdict: empty on success, else its failure text; an unexpected failure inside
// the decoder is caught.
template <typename Decode>
std::optional<std::string> verdict(Decode&& decode) {
  try {
    return decode();
  } catch (...) {
    return std::string("decoder panicked");
  }
}

// Only the verdict is wanted, so the first decoder works at its smallest scale (it still reads
// every entropy-coded bit).
std::optional<std::string> primary_failure(Bytes bytes) {
  auto decoded = decode_jpeg_primary_checked(bytes, 1);
  if (decoded) return std::nullopt;
  return std::move(decoded.error().message);
}

}  // namespace

ValidationReport jpeg_invalid_report(std::string_view issue) { return invalid_report(kJpegMethod, issue); }

ValidationReport validate_jpeg(Bytes bytes, const CancelFlag& cancel) {
  if (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF) {
    return jpeg_invalid_report("jpeg.missing_soi");
  }
  const auto walk = parse_jpeg_segments(bytes, 0, cancel);
  if (!walk) return report_with_issue(kJpegMethod, "cancelled");
  if (walk->scan_count == 0) {
    if (walk->error) return jpeg_invalid_report(fmt::format("jpeg.header_corrupt: {} at {}", walk->error->text, walk->error->offset));
    return jpeg_invalid_report(walk->truncated ? "jpeg.header_truncated" : "jpeg.no_scan_data");
  }
  if (walk->width == 0 || walk->height == 0) return jpeg_invalid_report("jpeg.zero_dimensions");
  const uint64_t pixels = uint64_t{walk->width} * walk->height;
  if (pixels > kMaxDecodedPixels) return report_with_issue(kJpegMethod, "jpeg.dimensions_exceed_limit");

  std::vector<std::string> issues{fmt::format("dimensions {}x{}", walk->width, walk->height)};
  bool partial = false;
  if (walk->error) issues.push_back(fmt::format("jpeg.corrupt_marker: {} at {}", walk->error->text, walk->error->offset));
  if (walk->eoi_end) {
    if (*walk->eoi_end < bytes.size()) {
      issues.push_back(fmt::format("trailing_data_after_eoi: {} bytes", bytes.size() - *walk->eoi_end));
    }
  } else {
    issues.emplace_back("jpeg.missing_eoi");
    partial = true;
  }

  // Images the data cannot fill are not handed to the decoders.
  if (jpeg_data_suffices(pixels, bytes.size())) {
    const auto a = verdict([&] { return primary_failure(bytes); });
    const auto b = verdict([&] { return jpeg_secondary_failure(bytes); });
    if (!a && !b) {
      issues.emplace_back("decoders_agree:decoder-a+decoder-b");
    } else {
      partial = true;
      if (!a || !b) issues.emplace_back("decoders_disagree");
      if (a) issues.push_back("jpeg.decode_error_after_sos: decoder-a: " + *a);
      if (b) issues.push_back("jpeg.decode_error_after_sos: decoder-b: " + *b);
    }
  } else {
    issues.emplace_back("decoders_skipped:data_too_small_for_dimensions");
    partial = true;
  }

  const auto scan = walk_jpeg_scan(bytes, cancel);
  if (!scan) return report_with_issue(kJpegMethod, "cancelled");
  if (!*scan) {
    issues.emplace_back("mcu_count:unsupported(progressive/arithmetic/non-baseline)");
  } else if ((*scan)->mcus_done < (*scan)->mcus_total) {
    const ScanWalk& s = **scan;
    issues.push_back(fmt::format("decoded_rows:{}/{}", s.mcus_done / s.mcus_per_row, s.mcu_rows));
    issues.push_back(fmt::format("jpeg.scan_incomplete: mcus {}/{}", s.mcus_done, s.mcus_total));
    if (s.outcome == ScanWalkOutcome::RestartMarkerMissing) {
      issues.push_back(fmt::format("jpeg.restart_marker_missing_at_mcu:{}", s.mcus_done));
    } else if (s.outcome == ScanWalkOutcome::BadEntropyData) {
      issues.push_back(fmt::format("jpeg.entropy_error_at_mcu:{}", s.mcus_done));
    }
    partial = true;
  } else {
    issues.push_back(fmt::format("decoded_rows:{}/{}", (*scan)->mcu_rows, (*scan)->mcu_rows));
  }
  return new_validation_report(partial ? IntegrityStatus::PartiallyValid : IntegrityStatus::Validated, kJpegMethod,
                               std::move(issues));
}

}  // namespace vl::formats
