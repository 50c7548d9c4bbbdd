/*
 * Builds two reports on an opened input: how sound it is and what kind it is. Inspection settles
 * the kind first, then takes the findings of that kind's repair engine or, where none exists, of
 * the structure check. Later steps work on the same report: a media decode may replace its status,
 * salvage may turn an unrepairable result into a repairable one, and the content model adds a note
 * or warning. Identification instead weighs signature matches, the model's prediction and the
 * name's extension against each other. Both ask whether the input is sound only after their last
 * read of it.
 */
#include "repair/inspection.h"

#include <algorithm>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "carving/catalog.h"
#include "carving/identify.h"
#include "domain/kind_lookup.h"
#include "engine/classifier/content_model.h"
#include "formats/detect.h"
#include "formats/validate.h"
#include "repair/copy_decode.h"

namespace vl::repair {

using formats::Bytes;
using formats::classify_container;
using formats::validate_structure;

Result<InspectReport> inspect_input(const EntryInput& in, const std::string& path, const RepairServices& services) {
  const Bytes bytes = in.bytes;
  // An input without a path has no name, so classification rests on the bytes and the model check
  // below falls back to the classified kind.
  const std::optional<std::string> name = path.empty() ? std::nullopt : std::optional<std::string>(input_name(path));
  const FileKind kind = classify_container(bytes, name);
  const CancelFlag& cancel = in.cancel;

  InspectReport report;
  // A media file is sound only when its frames decode, whatever its structure says: the decode's
  // findings join the report and settle its status.
  const auto decode_media = [&] {
    ValidationReport decode{"", {}, IntegrityStatus::Validated};
    std::optional<ValidationReport> decoded;
    // The decoder works from a path, not from the bytes, so an input without one leaves `decoded`
    // empty.
    if (!path.empty() && services.media_decode) decoded = services.media_decode(path, kind, cancel);
    // Media no decoder looked at was checked by its structure alone, and says so.
    if (!decoded && needs_every_frame_decoded(kind) &&
        std::none_of(report.issues.begin(), report.issues.end(),
                     [](const InspectIssue& i) { return i.code == "structure_only"; })) {
      decode.issues.emplace_back("structure_only");
    }
    join_decode_report(decoded, decode, kind);
    for (const auto& issue : decode.issues) {
      const bool finding = issue.starts_with("media.decode_errors") || issue.starts_with("media.nothing_decoded");
      const bool unproven = issue.starts_with("media.decode_check_incomplete");
      // The severity follows the code's prefix: `media.decode_errors` is an Error,
      // `media.decode_check_incomplete` a Warning, and the rest, `structure_only` among them,
      // Info.
      report.issues.push_back(new_inspect_issue_str(finding    ? IssueSeverity::Error
                                                    : unproven ? IssueSeverity::Warning
                                                               : IssueSeverity::Info,
                                                    issue, issue, std::nullopt));
    }
    // Replaces the earlier status outright, which is why both callers run this only on a report
    // that is still Validated.
    report.status = decode.status;
  };
  if (const RepairEngine* engine = engine_for_kind(services, kind)) {
    VL_TRY(auto inspected, engine->inspect(bytes, cancel));
    // The engine's report replaces the empty one whole, so the decode must come after it or its
    // issues and status would be lost.
    report = std::move(inspected);
    if (report.status == IntegrityStatus::Validated) decode_media();
  } else {
    const ValidationReport v = validate_structure(bytes, kind, cancel);
    report.engine_id = "validate-only";
    // Every finding is listed as Info here, whatever its weight; the verdict is carried by
    // `status`.
    for (const auto& issue : v.issues)
      report.issues.push_back(new_inspect_issue_str(IssueSeverity::Info, issue, issue, std::nullopt));
    report.summary = "repair_not_supported_for_type";
    report.file_size = bytes.size();
    report.repairable = false;
    report.status = v.status;
    report.detected_type = kind;
    if (report.status == IntegrityStatus::Validated && needs_every_frame_decoded(kind)) decode_media();
  }

  // Salvage is a last resort: it is tried only when nothing can be repaired and the status is
  // short of Validated.
  if (!report.repairable && report.status != IntegrityStatus::Validated && is_salvage_kind(kind) &&
      services.salvage_document) {
    if (auto salvaged = services.salvage_document(bytes, kind, cancel)) {
      report.repairable = true;
      report.summary = "salvage_available";
      const auto& s = salvaged->summary;
      // Cells win over paragraphs: 12 cells give `salvage.available:cells:12`, while no cells and
      // 3 paragraphs give `salvage.available:paragraphs:3`.
      const std::string detail =
          s.cells > 0 ? fmt::format("cells:{}", s.cells) : fmt::format("paragraphs:{}", s.paragraphs);
      report.issues.push_back(
          new_inspect_issue(IssueSeverity::Info, "salvage.available:" + detail,
                            fmt::format("content can be salvaged ({}); formatting is not kept", detail), std::nullopt));
    }
  }

  if (services.content_model) {
    if (auto prediction = services.content_model->identify(bytes)) {
      const FileKind by_name = name ? kind_from_extension(*name) : FileKind::Unknown;
      // The kind the name claims is what the model is held against; the classified kind stands in
      // when the extension is missing or unknown.
      const FileKind expected = by_name != FileKind::Unknown ? by_name : kind;
      const ContentVerdict verdict = services.content_model->verdict(expected, *prediction);
      // A structural match outranks the model: a file whose own structure names the kind it
      // claims gets the guess as a note, never as a warning.
      const bool warn = verdict.mismatch && !engine::classifier::structure_confirms_kind(expected, bytes);
      report.issues.push_back(new_inspect_issue(
          warn ? IssueSeverity::Warning : IssueSeverity::Info, warn ? *verdict.mismatch : verdict.ai_type,
          fmt::format("on-device AI ({}) {}", prediction->model, verdict.ai_type), std::nullopt));
    }
  }
  // A failure here is returned in place of the report, so findings drawn from an unsound input do
  // not reach the caller.
  VL_TRY_STATUS(in.sound());
  return report;
}

// Identification looks at the input through its mapping, so only what detection touches is
// read: the head and tail the content model takes, and what each matching signature's check
// walks.
Result<IdentifyReport> identify_input(const EntryInput& in, const std::string& path, const RepairServices& services) {
  const Bytes input = in.bytes;
  IdentifyReport report;
  report.file_size = input.size();
  report.extension_kind = path.empty() ? FileKind::Unknown : kind_from_extension(input_name(path));
  if (services.content_model) report.prediction = services.content_model->identify(input);
  report.matches = carving::identify_by_signature(input, carving::build_signature_catalog());
  VL_TRY_STATUS(in.sound());
  std::optional<FileKind> identified;
  // Signatures outrank the model: the first match decides, and the prediction counts only when
  // there is no match.
  if (!report.matches.empty()) {
    identified = report.matches.front().file_type;
  } else if (report.prediction) {
    identified = report.prediction->kind;
  }
  // Both kinds must be known and their categories must differ; a different kind within the same
  // category raises no warning.
  if (identified && report.extension_kind != FileKind::Unknown && *identified != FileKind::Unknown &&
      *identified != report.extension_kind &&
      category_of_kind(*identified) != category_of_kind(report.extension_kind)) {
    report.warnings.emplace_back("extension_mismatch");
  }
  // The extension does not count as identification, whereas a prediction of any kind, even
  // Unknown, keeps this warning away.
  if (report.matches.empty() && !report.prediction) report.warnings.emplace_back("type_not_identified");
  return report;
}

}  // namespace vl::repair
