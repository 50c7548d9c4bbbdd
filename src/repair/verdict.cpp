#include "repair/verdict.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace vl::repair {

namespace {

// Action codes (or their stems before ':' or '(') that mean content was lost or made up.
constexpr auto kLossActions = std::to_array<std::string_view>({
    // PNG: rows filled in or kept from damaged data, a CRC recomputed over bytes that failed
    // it, chunks left out.
    "png.partial_rows_recovered", "png.rows_kept_from_damaged_data", "png.fill_missing_rows_with_zero",
    "png.recompute_crc:IHDR", "png.recompute_crc:PLTE", "png.drop_chunk_bad_crc", "png.drop_chunks_after_corruption",
    "png.drop_truncated_chunk",
    // JPEG: the picture ends early or lost a piece.
    "jpeg.append_eoi(partial_image)", "jpeg.cut_at_corrupt_marker", "jpeg.dropped_damaged_header",
    // JPEG: damaged scan data written again, its lost rows or intervals grey.
    "jpeg.grey_fill", "jpeg.scan_rebuilt",
    // ZIP and packages: members kept with a recomputed CRC, mended, left out or made anew.
    "zip.crc_mismatch_kept", "zip.xml_part_truncated_salvaged", "zip.dropped_damaged_entry", "zip.skipped_bomb_guard",
    "zip.skipped_unsupported_method", "zip.skipped_encrypted", "zip.entries_not_recovered", "zip.entry_cap_reached",
    "zip.partial_reconstruction", "ooxml.dropped_unparsable_part", "ooxml.xml_part_closed", "ooxml.workbook_synthesized",
    "zip.crc_mismatch_xml_salvaged", "ooxml.shared_strings_lost", "ooxml.styles_replaced",
    // PDF: the damaged end of the file, streams kept only as far as they decode or shorter than
    // their length said; a catalog, page tree or pages made for what was left of lost ones,
    // objects referred to that are gone, what the writer could not read of the rebuild, fonts
    // replaced.
    "pdf.drop_broken_tail", "pdf.cut_stream_kept", "pdf.stream_partially_decoded", "pdf.stream_cut_short",
    "pdf.catalog_made", "pdf.page_tree_rebuilt", "pdf.pages_made_for_content", "pdf.objects_missing",
    "pdf.writer_warnings", "pdf.fonts_substituted",
    // Media: tracks, frames, samples or a span of time left out.
    "mp4.track_dropped", "mp4.audio_dropped", "mp4.leading_frames_dropped", "mp4.composition_order_unknown",
    "mp4.samples_beyond_eof_dropped", "mp4.incomplete_last_frame_dropped", "mp4.cut_to_common_time",
    "mp4.cut_incomplete_fragment_tail", "avi.truncated_chunk_dropped", "avi.garbage_removed", "avi.frames_missing",
    "mp3.garbage_removed", "mp3.truncated_last_frame_dropped", "mp3.frames_before_garbage_dropped", "mp3.frames_missing",
    "mp3.stream_start_unknown",
    "wav.partial_frame_dropped",
    "wav.data_cut_short", "wav.audio_end_unverified", "mp4.chunks_beyond_eof", "mp4.skipped_unrecognized_bytes",
    "mp4.track_shortened", "mp4.samples_damaged_at_inserted_bytes"});

// Actions (or their stems, as above) that report the input's own content failing its check:
// a stream or a picture's data that does not decode whole, a member or a chunk whose CRC its
// bytes fail. They say the input is damaged, whatever a look at its structure found.
constexpr auto kInputDamageFindings = std::to_array<std::string_view>({
    "png.rows_kept_from_damaged_data",
    "png.drop_chunk_bad_crc",
    "pdf.stream_partially_decoded",
    "pdf.stream_cut_short",
    "pdf.cut_stream_kept",
    "jpeg.scan_rebuilt",
    "zip.crc_mismatch_kept",
    "zip.crc_mismatch_xml_salvaged",
});

// Whether the action is one of the codes, or a code followed by its details.
template <size_t N>
bool names_code(std::string_view action, const std::array<std::string_view, N>& codes) {
  for (std::string_view code : codes) {
    if (!action.starts_with(code)) continue;
    if (action.size() == code.size()) return true;
    const char next = action[code.size()];
    if (next == ':' || next == '(' || next == '_' || next == ' ' || code.back() == ')' || code.back() == ':') return true;
  }
  return false;
}

bool is_loss(std::string_view action) {
  // A video without a single keyframe cannot be played from anywhere.
  if (action == "avi.keyframes:0" || action == "mp4.keyframes:0") return true;
  return names_code(action, kLossActions);
}

// The kept part of "<code>kept/total" in an action, when the action starts with code.
std::optional<std::pair<uint64_t, uint64_t>> fraction_after(std::string_view action, std::string_view code) {
  if (!action.starts_with(code)) return std::nullopt;
  std::string_view rest = action.substr(code.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  uint64_t kept = 0, total = 0;
  const auto a = std::from_chars(rest.data(), rest.data() + slash, kept);
  const auto b = std::from_chars(rest.data() + slash + 1, rest.data() + rest.size(), total);
  if (a.ptr != rest.data() + slash || b.ec != std::errc{}) return std::nullopt;
  return std::pair{kept, total};
}

// Whether an action says that nothing of the content came through: no row of a picture kept,
// every block of it filled in grey.
bool keeps_nothing(std::string_view action) {
  if (const auto f = fraction_after(action, "jpeg.scan_rebuilt:mcu_rows_kept=")) return f->second > 0 && f->first == 0;
  if (const auto f = fraction_after(action, "png.partial_rows_recovered:")) return f->second > 0 && f->first == 0;
  if (const auto f = fraction_after(action, "jpeg.grey_fill:mcus=")) return f->second > 0 && f->first == f->second;
  return false;
}

}  // namespace

std::vector<std::string> content_losses(const std::vector<std::string>& actions) {
  std::vector<std::string> out;
  for (const std::string& a : actions)
    if (is_loss(a)) out.push_back(a);
  return out;
}

RecoveryOutcome outcome_of_status(IntegrityStatus status) {
  switch (status) {
    case IntegrityStatus::Validated: return RecoveryOutcome::Recovered;
    case IntegrityStatus::PartiallyValid: return RecoveryOutcome::PartiallyRecovered;
    case IntegrityStatus::Invalid: return RecoveryOutcome::LikelyUnrecoverable;
    default: return RecoveryOutcome::ExtractedUnverified;
  }
}

RecoveryOutcome judge_repaired(ValidationReport& after, const std::vector<std::string>& actions) {
  const std::vector<std::string> losses = content_losses(actions);
  for (size_t i = 0; i < losses.size() && i < kMaxNamedLosses; ++i) after.issues.push_back("content_loss:" + losses[i]);
  if (losses.size() > kMaxNamedLosses) after.issues.push_back(fmt::format("content_loss:+{} more", losses.size() - kMaxNamedLosses));
  if (!losses.empty() && after.status == IntegrityStatus::Validated) after.status = IntegrityStatus::PartiallyValid;
  // An output that holds none of the content is no partial recovery, however sound its form.
  const bool nothing = std::any_of(losses.begin(), losses.end(), [](const std::string& a) { return keeps_nothing(a); });
  if (nothing && (after.status == IntegrityStatus::Validated || after.status == IntegrityStatus::PartiallyValid))
    after.status = IntegrityStatus::Invalid;
  return outcome_of_status(after.status);
}

IntegrityStatus input_status_after_repair(IntegrityStatus before, IntegrityStatus copy,
                                          const std::vector<std::string>& actions) {
  using S = IntegrityStatus;
  if (std::find(actions.begin(), actions.end(), kNoChangesNeeded) != actions.end()) {
    if (before == S::Validated && (copy == S::PartiallyValid || copy == S::Invalid || copy == S::Unknown)) return copy;
    if (before == S::PartiallyValid && copy == S::Invalid) return copy;
    return before;
  }
  const bool damage_found = std::any_of(actions.begin(), actions.end(),
                                        [](const std::string& a) { return names_code(a, kInputDamageFindings); });
  return before == S::Validated && damage_found ? S::PartiallyValid : before;
}

}  // namespace vl::repair
