// Previews of single candidates (a rendered picture or the raw bytes of text and PDF) and the
// hex views of candidates and sources.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/results/candidate_reader.h"
#include "app/results/codes.h"
#include "domain/block_source.h"
#include "domain/file_kind.h"
#include "domain/records.h"

namespace vl::app::results {

inline constexpr uint64_t kPreviewLimit = 4'194'304;  // most bytes read of a candidate
inline constexpr uint64_t kHexMaxLength = 65'536;     // most bytes one byte view returns
inline constexpr uint32_t kThumbnailMaxEdge = 1'024;

struct PreviewPayload {
  std::string mime;
  std::string base64;
  bool truncated = false;
  std::string note;

  friend bool operator==(const PreviewPayload&, const PreviewPayload&) = default;
};

struct HexView {
  uint64_t offset = 0;  // as asked
  uint64_t length = 0;  // bytes shown
  uint64_t total = 0;   // size of the whole candidate or source
  std::vector<std::string> lines;

  friend bool operator==(const HexView&, const HexView&) = default;
};

// Pictures of the image category, PDF and plain text.
bool is_previewable(FileKind kind);

// "preview not available for this type" (NotSupported) for other kinds; extraction errors
// unchanged; a picture that cannot be rendered comes back as its raw bytes, unless its header
// declares a side above kThumbnailMaxEdge: then it is not available either.
[[nodiscard]] Result<PreviewPayload> preview_candidate(const CandidateReader& reader,
                                                       const RecoveryCandidate& candidate, const CancelFlag& cancel);

// Bytes [offset, offset + min(length, 64 KiB)) of the candidate, read from its first byte and
// never beyond 4 MiB.
[[nodiscard]]
Result<HexView> read_candidate_bytes(const CandidateReader& reader, const RecoveryCandidate& candidate,
                                     uint64_t offset, uint64_t length);

// One read of at most 64 KiB at offset; past the end gives no lines.
[[nodiscard]] Result<HexView> read_source_bytes(const BlockSource& source, uint64_t offset, uint64_t length);

// Lines "{:012X}  {:<47}  {}" of 16 bytes each.
HexView build_hex_view(std::span<const uint8_t> bytes, uint64_t offset, uint64_t total);

// RFC 4648 standard alphabet with '=' padding.
std::string encode_base64(std::span<const uint8_t> bytes);

// A PNG of the picture no larger than 1,024 pixels a side and its note, or nothing when the
// picture cannot be decoded (a damaged JPEG gets its decodable part with grey below).
std::optional<std::pair<std::vector<uint8_t>, std::string>> render_preview_png(std::span<const uint8_t> bytes,
                                                                               FileKind kind, const CancelFlag& cancel);

// How long the PDF renderer may take for one page.
inline constexpr uint64_t kPdfRenderSeconds = 20;

// The first page of a PDF drawn as a PNG no larger than 1,024 pixels a side, by poppler's
// pdftoppm in a process of its own (VELLARN_PDFTOPPM_PATH names another one); nothing when
// the page cannot be drawn or no renderer is installed. Web views cannot be relied on to show
// a PDF themselves, so the page only ever gets the picture.
std::optional<std::vector<uint8_t>> render_pdf_first_page(std::span<const uint8_t> bytes);

}  // namespace vl::app::results
