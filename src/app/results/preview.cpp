#include "app/results/preview.h"

#include <algorithm>
#include <fmt/format.h>

#include "app/results/thumbnail.h"

namespace vl::app::results {

bool is_previewable(FileKind kind) {
  return category_of_kind(kind) == FileCategory::Image || kind == FileKind::Pdf || kind == FileKind::Txt;
}

std::string encode_base64(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

HexView build_hex_view(std::span<const uint8_t> bytes, uint64_t offset, uint64_t total) {
  HexView view{offset, bytes.size(), total, {}};
  view.lines.reserve((bytes.size() + 15) / 16);
  for (size_t at = 0; at < bytes.size(); at += 16) {
    const auto line = bytes.subspan(at, std::min<size_t>(16, bytes.size() - at));
    std::string hex;
    std::string text;
    for (size_t k = 0; k < line.size(); ++k) {
      if (k > 0) hex.push_back(' ');
      hex += fmt::format("{:02X}", line[k]);
      text.push_back(line[k] >= 0x20 && line[k] <= 0x7E ? static_cast<char>(line[k]) : '.');
    }
    // The line's offset wraps like the 64-bit sum it is.
    view.lines.push_back(fmt::format("{:012X}  {:<47}  {}", offset + at, hex, text));
  }
  return view;
}

std::optional<std::pair<std::vector<uint8_t>, std::string>> render_preview_png(std::span<const uint8_t> bytes,
                                                                               FileKind kind) {
  const CancelFlag cancel = current_task_cancel();
  if (auto png = build_thumbnail(bytes, kind, kThumbnailMaxEdge, cancel)) {
    return std::make_pair(std::move(*png), std::string(kNoteRenderedThumbnail));
  }
  if (kind == FileKind::Jpeg) {
    if (auto png = render_partial_jpeg_preview(bytes)) {
      return std::make_pair(std::move(*png), std::string(kNotePartialGrayFill));
    }
  }
  return std::nullopt;
}

Result<PreviewPayload> preview_candidate(const CandidateReader& reader, const RecoveryCandidate& candidate) {
  if (!is_previewable(candidate.detected_type)) {
    return fail(ErrorKind::NotSupported, std::string(kPreviewNotAvailable));
  }
  VL_TRY(auto extracted, extract_candidate_bytes(reader, candidate, kPreviewLimit));
  if (category_of_kind(candidate.detected_type) == FileCategory::Image) {
    if (auto rendered = render_preview_png(extracted.data, candidate.detected_type)) {
      return PreviewPayload{"image/png", encode_base64(rendered->first), extracted.truncated,
                            std::move(rendered->second)};
    }
  }
  return PreviewPayload{std::string(mime_type_of_kind(candidate.detected_type)), encode_base64(extracted.data),
                        extracted.truncated,
                        std::string(extracted.truncated ? kNoteTruncated : kNoteNotFullProof)};
}

Result<HexView> read_candidate_bytes(const CandidateReader& reader, const RecoveryCandidate& candidate,
                                     uint64_t offset, uint64_t length) {
  const uint64_t shown = std::min(length, kHexMaxLength);
  const uint64_t end = shown > UINT64_MAX - offset ? UINT64_MAX : offset + shown;
  const uint64_t limit = std::clamp<uint64_t>(end, 1, kPreviewLimit);
  VL_TRY(auto extracted, extract_candidate_bytes(reader, candidate, limit));
  const auto& data = extracted.data;
  const size_t from = static_cast<size_t>(std::min<uint64_t>(offset, data.size()));
  // With length 0 at offset 0 the one byte read is shown; the limit bounds the rest.
  return build_hex_view(std::span(data).subspan(from), offset, candidate_full_size(candidate));
}

Result<HexView> read_source_bytes(const BlockSource& source, uint64_t offset, uint64_t length) {
  const auto n = static_cast<size_t>(std::min(length, kHexMaxLength));
  std::vector<uint8_t> buf(n, 0);
  size_t got = 0;
  if (n > 0) {
    VL_TRY(auto r, source.read_at(offset, buf));
    got = std::min(r, n);
  }
  return build_hex_view(std::span(buf).first(got), offset, source.len());
}

}  // namespace vl::app::results
