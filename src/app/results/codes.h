// The texts and keys the results code reports, in one place for the page's locale files.
#pragma once

#include <string_view>

namespace vl::app::results {

// Preview notes (keys the page translates).
inline constexpr std::string_view kNoteRenderedThumbnail = "preview_rendered_thumbnail";
inline constexpr std::string_view kNotePartialGrayFill = "preview_partial_gray_fill";
inline constexpr std::string_view kNoteTruncated = "preview_truncated";
inline constexpr std::string_view kNoteNotFullProof = "preview_not_full_proof";
inline constexpr std::string_view kNotePdfFirstPage = "preview_pdf_first_page";

// Errors.
inline constexpr std::string_view kPreviewNotAvailable = "preview not available for this type";
// A PDF whose first page the renderer could not draw (damaged, encrypted, or no renderer).
inline constexpr std::string_view kPdfNotRendered = "preview_pdf_not_rendered";
inline constexpr std::string_view kUnknownCandidate = "unknown candidate";
inline constexpr std::string_view kNoEngineCanExtract = "no engine can extract this candidate";
inline constexpr std::string_view kImagingMapTooLarge = "imaging_map_too_large";
// The message of the writer's refusal once a read reached its limit.
inline constexpr std::string_view kCapMessage = "cap";

}  // namespace vl::app::results
