#include "repair/jpeg/reference.h"

#include <cstring>

#include <fmt/format.h>

#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/exif.h"
#include "formats/jpeg/jpeg_validate.h"

namespace vl::repair {
namespace {

constexpr uint8_t kSoiStart[] = {0xFF, 0xD8, 0xFF};
constexpr uint8_t kSos[] = {0xFF, 0xDA};

uint64_t be16_at(Bytes b, uint64_t at) { return static_cast<uint64_t>(b[at]) << 8 | b[at + 1]; }

bool inside(const ExcludedRange& range, uint64_t p) { return range && p >= range->first && p < range->second; }

DomainError invalid(std::string text) { return DomainError(ErrorKind::InvalidData, std::move(text)); }

// A validator issue list as ["a", "b"], each text quoted with \, " and control characters escaped.
std::string quoted_list(const std::vector<std::string>& issues) {
  std::string out = "[";
  for (size_t i = 0; i < issues.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (const char ch : issues[i]) {
      const auto c = static_cast<unsigned char>(ch);
      if (ch == '"' || ch == '\\') {
        out += '\\';
        out += ch;
      } else if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\u{:04x}", c);
      } else {
        out += ch;
      }
    }
    out += '"';
  }
  return out + "]";
}

// The header, then the damaged file's entropy data from `offset` to its first real marker,
// without trailing fill bytes, then an EOI.
std::vector<uint8_t> build_trial(const std::vector<uint8_t>& header, Bytes damaged, uint64_t offset) {
  const uint64_t end = next_jpeg_marker_in_scan(damaged, offset).value_or(damaged.size());
  std::vector<uint8_t> out;
  out.reserve(header.size() + (end - offset) + 2);
  out.assign(header.begin(), header.end());
  out.insert(out.end(), damaged.begin() + static_cast<std::ptrdiff_t>(offset),
             damaged.begin() + static_cast<std::ptrdiff_t>(end));
  while (!out.empty() && out.back() == 0xFF) out.pop_back();
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

struct Score {
  uint64_t mcus_done = 0;
  bool complete = false;
  uint64_t trailing = 0;

  bool beats(const Score& other) const {
    if (mcus_done != other.mcus_done) return mcus_done > other.mcus_done;
    if (complete != other.complete) return complete;
    return trailing < other.trailing;
  }
};

}  // namespace

std::vector<uint64_t> find_scan_candidates(Bytes damaged, const ExcludedRange& excluded) {
  std::vector<uint64_t> out;
  const uint64_t n = damaged.size();
  uint64_t from = 0;
  while (out.size() < kMaxScanCandidates) {
    const auto hit = find_bytes(damaged, Bytes(kSos), static_cast<size_t>(from));
    if (!hit) break;
    const uint64_t p = *hit;
    from = p + 2;
    if (inside(excluded, p)) continue;
    if (p + 4 > n) break;
    const uint64_t length = be16_at(damaged, p + 2);
    if (length < 2 || p + 2 + length > n) continue;
    const auto scan = parse_scan_header(damaged.subspan(static_cast<size_t>(p + 4), static_cast<size_t>(length - 2)));
    if (!scan) continue;
    if (length != 2 * scan->components.size() + 6 || scan->spectral_start != 0 || scan->spectral_end != 63 ||
        scan->successive_approximation != 0) {
      continue;
    }
    out.push_back(p + 2 + length);
  }
  return out;
}

std::optional<FrameHeader> find_damaged_frame_header(Bytes damaged, const ExcludedRange& excluded, uint64_t limit) {
  const uint64_t n = damaged.size();
  std::optional<FrameHeader> found;
  uint64_t p = 0;
  while (p < limit && p < n) {
    const void* hit = std::memchr(damaged.data() + p, 0xFF, static_cast<size_t>(std::min(limit, n) - p));
    if (hit == nullptr) break;
    p = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - damaged.data());
    const uint64_t at = p++;
    if (inside(excluded, at)) continue;
    if (at + 1 >= n) break;
    const uint8_t marker = damaged[at + 1];
    if (marker != 0xC0 && marker != 0xC1 && marker != 0xC2) continue;
    if (at + 4 > n) break;
    const uint64_t length = be16_at(damaged, at + 2);
    if (length < 2 || at + 2 + length > n) continue;
    auto frame =
        parse_frame_header(marker, damaged.subspan(static_cast<size_t>(at + 4), static_cast<size_t>(length - 2)));
    if (!frame || frame->precision != 8 || length != 3 * frame->components.size() + 8 || frame->height == 0) continue;
    found = std::move(frame);
  }
  return found;
}

bool frame_layout_matches(const FrameHeader& a, const FrameHeader& b) {
  if (a.precision != b.precision || a.components.size() != b.components.size()) return false;
  for (size_t i = 0; i < a.components.size(); ++i) {
    const FrameComponent& x = a.components[i];
    const FrameComponent& y = b.components[i];
    if (x.id != y.id || x.h != y.h || x.v != y.v || x.quant_table != y.quant_table) return false;
  }
  return true;
}

Result<RepairOutput> repair_jpeg_with_reference(Bytes damaged, Bytes reference, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_input_size(reference));
  VL_TRY_STATUS(check_input_size(damaged));
  const auto soi = find_bytes(reference, Bytes(kSoiStart), 0);
  if (!soi) return fail(invalid("jpeg.reference_invalid: no SOI in reference"));
  const auto header = collect_header_segments(reference, *soi);
  if (!header) return fail(invalid("jpeg.reference_invalid: reference header corrupt"));

  std::optional<FrameHeader> ref_frame;
  bool has_dht = false;
  for (const JpegSegment& seg : header->segments) {
    if (is_jpeg_frame_marker(seg.marker)) {
      if (seg.marker >= 0xC2) {
        return fail(ErrorKind::NotSupported,
                    "jpeg.reference_not_baseline: progressive/arithmetic reference cannot donate a header");
      }
      auto frame = parse_frame_header(seg.marker, reference.subspan(static_cast<size_t>(seg.start + 4),
                                                                    static_cast<size_t>(seg.end - seg.start - 4)));
      if (!frame) return fail(invalid("jpeg.reference_invalid: bad SOF"));
      ref_frame = std::move(frame);
    } else if (seg.marker == 0xC4) {
      has_dht = true;
    }
  }
  if (!ref_frame) return fail(invalid("jpeg.reference_invalid: no SOF in reference"));
  if (!has_dht) {
    return fail(ErrorKind::NotSupported, "jpeg.reference_no_huffman_tables: reference relies on default (MJPEG) tables");
  }

  RepairOutput out;
  const auto ref_camera = exif_camera(read_exif_info(reference, false));
  const auto damaged_camera = exif_camera(read_exif_info(damaged, true));
  if (!ref_camera || !damaged_camera) {
    out.actions.emplace_back("jpeg.reference_camera_unverified");
  } else if (*ref_camera == *damaged_camera) {
    out.actions.push_back(fmt::format("jpeg.reference_camera_match:{} {}", ref_camera->first, ref_camera->second));
  } else {
    return fail(invalid(fmt::format("jpeg.reference_camera_mismatch: reference {} {} vs damaged {} {}",
                                    ref_camera->first, ref_camera->second, damaged_camera->first,
                                    damaged_camera->second)));
  }

  ExcludedRange excluded;
  if (const auto exif = find_exif_segment(damaged)) {
    excluded = std::make_pair(exif->first >= 10 ? exif->first - 10 : 0, exif->second);
  }
  const std::vector<uint64_t> scans = find_scan_candidates(damaged, excluded);
  const uint64_t limit = scans.empty() ? std::min<uint64_t>(damaged.size(), kFrameHeaderSearchLimit) : scans.back();

  uint16_t width = ref_frame->width;
  uint16_t height = ref_frame->height;
  const auto damaged_frame = find_damaged_frame_header(damaged, excluded, limit);
  if (!damaged_frame) {
    out.actions.push_back(fmt::format("jpeg.dimensions_from_reference:{}x{}", width, height));
  } else if (damaged_frame->marker == 0xC2) {
    return fail(ErrorKind::NotSupported, "jpeg.damaged_is_progressive: header splicing supports baseline JPEG only");
  } else if (!frame_layout_matches(*damaged_frame, *ref_frame)) {
    return fail(invalid("jpeg.reference_incompatible: component sampling / table layout differs"));
  } else {
    width = damaged_frame->width;
    height = damaged_frame->height;
    out.actions.push_back(fmt::format("jpeg.dimensions_from_damaged_sof:{}x{}", width, height));
  }
  if (uint64_t{width} * height > kMaxDecodedPixels) {
    return fail(ErrorKind::LimitExceeded, "jpeg.dimensions_exceed_limit");
  }

  std::vector<uint8_t> head = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, static_cast<uint8_t>(kReferenceComment.size() + 2)};
  head.insert(head.end(), kReferenceComment.begin(), kReferenceComment.end());
  uint64_t left_out = 0;
  for (const JpegSegment& seg : header->segments) {
    const auto begin = reference.begin() + static_cast<std::ptrdiff_t>(seg.start);
    const auto end = reference.begin() + static_cast<std::ptrdiff_t>(seg.end);
    switch (seg.marker) {
      case 0xC4:
      case 0xDA:
      case 0xDB:
      case 0xDD:
      case 0xE0:
      case 0xEE: head.insert(head.end(), begin, end); break;
      case 0xC0:
      case 0xC1: {
        const size_t at = head.size();
        head.insert(head.end(), begin, end);
        head[at + 5] = static_cast<uint8_t>(height >> 8);
        head[at + 6] = static_cast<uint8_t>(height);
        head[at + 7] = static_cast<uint8_t>(width >> 8);
        head[at + 8] = static_cast<uint8_t>(width);
        break;
      }
      default: ++left_out;
    }
  }
  if (left_out > 0) out.actions.push_back(fmt::format("jpeg.reference_metadata_not_copied:{} segment(s)", left_out));

  std::vector<EntropyCandidate> candidates;
  const auto offer = [&](uint64_t offset, const char* label) {
    if (!candidates.empty() && candidates.back().offset == offset) return;
    candidates.push_back(EntropyCandidate{offset, label});
  };
  for (const uint64_t s : scans) offer(s, "after_surviving_sos");
  const uint64_t ref_header_length = header->scan_data_start - *soi;
  if (ref_header_length < damaged.size()) offer(ref_header_length, "same_offset_as_reference");
  if (!(damaged.size() >= 2 && damaged[0] == 0xFF && damaged[1] == 0xD8)) offer(0, "file_start");
  if (candidates.size() > kMaxEntropyCandidates) candidates.resize(kMaxEntropyCandidates);
  if (candidates.empty()) return fail(invalid("jpeg.no_entropy_data_candidate"));

  std::optional<size_t> best;
  Score best_score;
  std::vector<uint8_t> best_file;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (cancel.is_cancelled()) return fail(cancelled_error());
    std::vector<uint8_t> trial = build_trial(head, damaged, candidates[i].offset);
    VL_TRY(auto walked, walk_jpeg_scan(trial, cancel));
    if (!walked) continue;
    const ScanWalk& w = *walked;
    const Score score{w.mcus_done, w.outcome == ScanWalkOutcome::Complete, w.trailing_bytes};
    if (!best || score.beats(best_score)) {
      best = i;
      best_score = score;
      best_file = std::move(trial);
    }
  }
  if (!best) return fail(invalid("jpeg.reference_tables_unusable"));
  if (best_score.mcus_done == 0) {
    return fail(invalid(
        "jpeg.entropy_data_not_decodable_with_reference: tables likely differ (different camera/quality setting)"));
  }

  const EntropyCandidate& chosen = candidates[*best];
  out.actions.push_back(fmt::format("jpeg.reference_header_spliced:{} bytes", head.size()));
  out.actions.push_back(fmt::format("jpeg.entropy_data_from:{} ({})", chosen.offset, chosen.label));
  if (chosen.offset != 0) out.actions.push_back(fmt::format("jpeg.dropped_damaged_header:{} bytes", chosen.offset));
  out.actions.emplace_back("jpeg.append_eoi");

  const ValidationReport report = validate_jpeg(best_file, cancel);
  if (report.status == IntegrityStatus::Invalid) {
    return fail(invalid("jpeg.reference_repair_failed_validation: " + quoted_list(report.issues)));
  }
  if (report.status == IntegrityStatus::Unknown && cancel.is_cancelled()) return fail(cancelled_error());
  for (const std::string& issue : report.issues) {
    if (issue.starts_with("decoded_rows:") || issue == "decoders_disagree") out.actions.push_back(issue);
  }
  out.actions.push_back(fmt::format("jpeg.reference_result:{}", integrity_status_name(report.status)));
  out.data = std::move(best_file);
  return out;
}

}  // namespace vl::repair
