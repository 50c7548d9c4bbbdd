#include "app/results/preview.h"

#include <fmt/format.h>
#include <algorithm>

#include "app/results/thumbnail.h"
#include "engine/adapters/tools.h"
#include "formats/thumbnail.h"
#include "platform/memory_file.h"
#include "platform/process.h"
#include "platform/read_file.h"

namespace vl::app::results {

bool is_previewable(FileKind kind) {
  return category_of_kind(kind) == FileCategory::Image || kind == FileKind::Pdf || kind == FileKind::Txt;
}

// Every three input bytes become four characters, and a remainder of one or two is padded with
// '='. The single byte 0x4D gives "TQ==", and empty input gives an empty string.
std::string encode_base64(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups, so 4 bytes reserve 8 characters.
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
    // The absent bytes count as zero bits, so the last character before the padding is still well
    // defined.
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// `offset` only labels the lines and `total` is passed through; neither has to agree with the
// number of bytes given. Empty input yields a view without lines.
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
                                                                               FileKind kind,
                                                                               const CancelFlag& cancel) {
  if (auto png = build_thumbnail(bytes, kind, kThumbnailMaxEdge, cancel)) {
    return std::make_pair(std::move(*png), std::string(kNoteRenderedThumbnail));
  }
  if (kind == FileKind::Jpeg) {
    if (auto png = render_partial_jpeg_preview(bytes, cancel)) {
      return std::make_pair(std::move(*png), std::string(kNotePartialGrayFill));
    }
  }
  return std::nullopt;
}

// The input goes to the tool as a file path and the page comes back as a file in the scratch
// folder, so both objects must stay alive until the result has been read. Every failed step gives
// nullopt.
std::optional<std::vector<uint8_t>> render_pdf_first_page(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static constexpr size_t kPageCap = 16 << 20;
  const auto tool = engine::adapters::locate_tool_executable("VELLARN_PDFTOPPM_PATH", {"pdftoppm"}, {});
  if (!tool) return std::nullopt;
  auto file = platform::memory_file(bytes);
  if (!file) return std::nullopt;
  auto scratch = platform::scratch_folder();
  if (!scratch) return std::nullopt;
  const CancelFlag never;
  const std::string edge = std::to_string(kThumbnailMaxEdge);
  const std::string root = scratch->path() + "/page";
  // One page, into the scratch folder (the tool's standard output is kept as text).
  auto run = platform::run_tool_process(*tool, {"-png", "-singlefile", "-f", "1", "-l", "1", "-scale-to", edge, file->path(), root},
                                        std::nullopt, kPdfRenderSeconds, never);
  // A run that ended without an exit code counts as failed, just like a nonzero one.
  if (!run || !run->exit_code || *run->exit_code != 0) return std::nullopt;
  auto png = platform::read_file_capped(root + ".png", kPageCap);
  // The size test has to come first, because the comparison reads eight bytes from the result.
  if (!png || png->size() < sizeof kPngSignature || !std::equal(std::begin(kPngSignature), std::end(kPngSignature), png->begin()))
    return std::nullopt;
  return std::move(*png);
}

Result<PreviewPayload> preview_candidate(const CandidateReader& reader, const RecoveryCandidate& candidate,
                                         const CancelFlag& cancel) {
  if (!is_previewable(candidate.detected_type)) {
    return fail(ErrorKind::NotSupported, std::string(kPreviewNotAvailable));
  }
  VL_TRY(auto extracted, extract_candidate_bytes(reader, candidate, kPreviewLimit));
  if (category_of_kind(candidate.detected_type) == FileCategory::Image) {
    if (auto rendered = render_preview_png(extracted.data, candidate.detected_type, cancel)) {
      return PreviewPayload{"image/png", encode_base64(rendered->first), extracted.truncated,
                            std::move(rendered->second)};
    }
    // The page shows a picture sent as it is by decoding it whole: one the renderer could not
    // draw goes out only when its header says it fits a thumbnail (or says nothing the page's
    // decoder could use either).
    if (const auto size = formats::picture_size(extracted.data, candidate.detected_type);
        size && (size->first > kThumbnailMaxEdge || size->second > kThumbnailMaxEdge)) {
      return fail(ErrorKind::NotSupported, std::string(kPreviewNotAvailable));
    }
  }
  if (candidate.detected_type == FileKind::Pdf) {
    auto page = render_pdf_first_page(extracted.data);
    if (!page) return fail(ErrorKind::NotSupported, std::string(kPdfNotRendered));
    return PreviewPayload{"image/png", encode_base64(*page), extracted.truncated, std::string(kNotePdfFirstPage)};
  }
  return PreviewPayload{std::string(mime_type_of_kind(candidate.detected_type)), encode_base64(extracted.data),
                        extracted.truncated,
                        std::string(extracted.truncated ? kNoteTruncated : kNoteNotFullProof)};
}

Result<HexView> read_candidate_bytes(const CandidateReader& reader, const RecoveryCandidate& candidate,
                                     uint64_t offset, uint64_t length) {
  const uint64_t shown = std::min(length, kHexMaxLength);
  // Stops at the maximum instead of wrapping, since a wrapped end would be a small number and cut
  // the extraction short.
  const uint64_t end = shown > UINT64_MAX - offset ? UINT64_MAX : offset + shown;
  // Extraction starts at the candidate's beginning, so the limit must cover the skipped part too:
  // offset 100 with length 50 asks for 150 bytes and shows the last 50.
  const uint64_t limit = std::clamp<uint64_t>(end, 1, kPreviewLimit);
  VL_TRY(auto extracted, extract_candidate_bytes(reader, candidate, limit));
  const auto& data = extracted.data;
  // An offset beyond the extracted data is pulled back to its end, which keeps subspan valid and
  // gives an empty view.
  const size_t from = static_cast<size_t>(std::min<uint64_t>(offset, data.size()));
  // With length 0 at offset 0 the one byte read is shown; the limit bounds the rest.
  return build_hex_view(std::span(data).subspan(from), offset, candidate_full_size(candidate));
}

Result<HexView> read_source_bytes(const BlockSource& source, uint64_t offset, uint64_t length) {
  // The length is capped before the buffer is allocated, so a huge request cannot size it.
  const auto n = static_cast<size_t>(std::min(length, kHexMaxLength));
  std::vector<uint8_t> buf(n, 0);
  size_t got = 0;
  if (n > 0) {
    VL_TRY(auto r, source.read_at(offset, buf));
    // A short read shows just the bytes that arrived; the cap keeps first() within the buffer.
    got = std::min(r, n);
  }
  return build_hex_view(std::span(buf).first(got), offset, source.len());
}

}  // namespace vl::app::results
