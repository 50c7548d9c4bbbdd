#include "repair/dispatch.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "formats/detect.h"
#include "formats/jpeg/jpeg_validate.h"
#include "formats/validate.h"
#include "formats/xml/wellformed.h"
#include "formats/zip/member_facts.h"
#include "repair/copy_decode.h"
#include "repair/copy_writer.h"
#include "repair/output.h"
#include "repair/verdict.h"
#include "safety/destination.h"
#include "safety/output.h"
#include "storage/inflate.h"

namespace vl::repair {

using formats::Bytes;
using formats::classify_container;
using formats::validate_structure;

namespace {

constexpr size_t kMaxAppendedOoxmlIssues = 20;

// A document's repaired copy that lacks the document's main part (the body of a text, the
// workbook, the presentation, an OpenDocument's content) is no document, whatever else it
// holds: the repair failed, and the copy is not kept.
std::optional<DomainError> missing_main_part(const ValidationReport& report) {
  for (const std::string& issue : report.issues) {
    if (issue.starts_with("ooxml.main_part_missing")) {
      return DomainError(ErrorKind::InvalidData, issue + " (the document's main part could not be recovered)");
    }
  }
  return std::nullopt;
}

// Where the files of one repair go, and what they are named after.
struct RepairTarget {
  std::string dest;
  std::optional<std::string> canonical_input;
  std::string stem;
};

// Salvages the document's contents into files of their own, after the engine's copy when one
// was written (`after` is its check): a failure then is noted among the actions, and the files
// already written stay; with no file written it is the answer (the engine's error first).
[[nodiscard]] Status salvage_document(const EntryInput& in, FileKind kind, const RepairTarget& target,
                                      const std::optional<ValidationReport>& after,
                                      const std::optional<DomainError>& repair_error, const RepairServices& services,
                                      platform::Executor& executor, RepairOutcome& out) {
  const CancelFlag& cancel = in.cancel;
  Result<SalvageResult> salvaged = services.salvage_document
                                       ? services.salvage_document(in.bytes, kind, cancel)
                                       : Result<SalvageResult>(std::unexpected(no_engine_error()));
  if (auto sound = in.sound(); salvaged && !sound) {
    // Salvaged from a page that could not be read: nothing of it is written.
    if (out.outputs.empty()) return std::unexpected(sound.error());
    out.actions.push_back("salvage.not_possible:" + sound.error().message);
  } else if (salvaged) {
    out.actions.push_back("salvage.mode:" + salvaged->summary.mode);
    for (const SalvageOutput& s : salvaged->outputs) {
      uint64_t size = s.bytes.size();
      const std::string name = target.stem + s.suffix;
      auto written = s.stream
                         ? write_streamed_output(executor, target.dest, target.canonical_input, name, s,
                                                 salvaged->summary.notes, size, cancel)
                         : write_repair_output(executor, target.dest, target.canonical_input, name, s.bytes, cancel);
      if (!written && !out.outputs.empty()) {
        // The files already written stay and are listed; the reply says why the rest is missing.
        out.actions.push_back("salvage.not_possible:" + written.error().message);
        break;
      }
      if (!written) return std::unexpected(written.error());
      std::optional<ValidationReport> validation;
      if (s.file_type == FileKind::Docx || s.file_type == FileKind::Xlsx) {
        validation = validate_structure(s.bytes, s.file_type, cancel, &executor);
      }
      out.outputs.push_back(RepairOutputFile{*written, s.kind, s.file_type, size, validation, s.details});
    }
    if (!after) out.engine_id = salvaged->engine_id;
    out.salvage = salvaged->summary;
  } else if (after) {
    out.actions.push_back("salvage.not_possible:" + salvaged.error().message);
  } else {
    return std::unexpected(repair_error ? *repair_error : salvaged.error());
  }
  return {};
}

}  // namespace

bool streams_output(const RepairServices& services, Bytes bytes, const std::string& path) {
  const RepairEngine* engine =
      engine_for_kind(services, classify_container(bytes, path.empty() ? "file" : input_name(path)));
  return engine && engine->takes_large_inputs();
}

Result<RepairOutcome> repair_input(const EntryInput& in, const std::string& path, const std::string& destination,
                                   const RepairServices& services, platform::Executor& executor) {
  const Bytes bytes = in.bytes;
  const platform::MappedFile* input_map = in.map;
  const int input_fd = in.fd;
  // The inspection, the repair and the checks of the repaired copy decode the same data:
  // each piece is decoded once.
  const storage::InflateMemoScope memo(bytes);
  const formats::xml::WellformedMemoScope xml_memo;
  const formats::zip::MemberFactsScope member_facts(bytes);
  const formats::JpegCheckMemoScope jpeg_memo(bytes, &executor);
  const std::string name = path.empty() ? "file" : input_name(path);
  const FileKind kind = classify_container(bytes, name);
  const RepairEngine* engine = engine_for_kind(services, kind);
  if (!engine && kind != FileKind::Doc && kind != FileKind::Xls) return std::unexpected(no_engine_error());

  VL_TRY(auto dest, safety::check_destination_directory(destination));
  const std::string cleaned = safety::clean_partial_leftovers(dest);
  const NameParts parts = split_file_name(name);
  const std::string ext = parts.extension.value_or(std::string(extension_of_kind(kind)));
  const RepairTarget target{dest, canonical_path(path), parts.stem};
  const std::string output_name = fmt::format("{}.repaired.{}", target.stem, ext);
  const CancelFlag& cancel = in.cancel;

  RepairOutcome out;
  // The decoders of a copy written in pieces start while the input is inspected and repaired,
  // made ready for a copy of the input's size: their start is then off the check's path and
  // out of the write's way.
  std::unique_ptr<PreparedMediaDecode> prepared;
  if (engine && engine->writes_pieces() && services.media_decode && services.prepare_media_decode) {
    prepared = services.prepare_media_decode(kind, bytes.size());
  }
  if (engine) {
    VL_TRY(auto report, engine->inspect(bytes, cancel));
    out.before = report.status;
  } else {
    out.before = validate_structure(bytes, kind, cancel, &executor).status;
  }

  std::optional<DomainError> repair_error;
  std::optional<ValidationReport> after;
  bool ooxml_issues = false;
  // The package check of a repaired document, its findings added to the copy's report.
  auto check_package = [&](Bytes copy, ValidationReport& report) {
    if (!services.check_ooxml_structure) return;
    const auto issues = services.check_ooxml_structure(copy, kind, cancel);
    if (issues.empty()) return;
    ooxml_issues = true;
    const size_t n = std::min(issues.size(), kMaxAppendedOoxmlIssues);
    report.issues.insert(report.issues.end(), issues.begin(), issues.begin() + static_cast<std::ptrdiff_t>(n));
    if (report.status == IntegrityStatus::Validated) report.status = IntegrityStatus::PartiallyValid;
  };
  if (engine && engine->writes_pieces()) {
    // The copy is written straight from the input and checked as it lies on disk.
    out.engine_id = std::string(engine->id());
    auto pieces = engine->repair_pieces(bytes, cancel);
    if (pieces && !spliced_pieces_valid(*pieces, bytes.size()))
      pieces = fail(ErrorKind::Internal, "repaired file pieces out of range");
    if (!pieces) {
      repair_error = pieces.error();
    } else {
      ValidationReport report;
      std::vector<std::string> judged;
      std::optional<DomainError> no_document;
      const CopyDecode decode{services, kind, cancel, prepared.get()};
      uint64_t written_size = spliced_size(*pieces);
      auto written = write_output_file(
          executor, dest, output_name,
          [&](int fd) -> Status {
            if (pieces->rewrite) {
              VL_TRY(auto size, rewrite_spliced(fd, *pieces, bytes, cancel));
              if (size) {
                written_size = *size;
                return {};
              }
            }
            return write_spliced(fd, *pieces, bytes, input_map, input_fd, cancel);
          },
          [&](Bytes file) -> Status {
            if (pieces->check) {
              VL_TRY(auto texts, pieces->check(file, cancel));
              judged = std::move(texts);
            }
            report = validate_structure(file, kind, cancel, &executor);
            check_package(file, report);
            if (input_map && input_map->damaged())
              return fail(ErrorKind::SourceReadError, "the file could not be read");
            no_document = missing_main_part(report);
            if (no_document) return std::unexpected(*no_document);
            return {};
          },
          &decode, cancel, {target.canonical_input}, kOverwritesOriginal);
      if (input_map) input_map->release(0, input_map->len());
      if (!written && no_document) {
        // The copy went with its hidden name; salvage may still read the document's contents.
        repair_error = std::move(*no_document);
        ooxml_issues = false;
      } else {
        if (!written) return std::unexpected(written.error());
        join_decode_report(written->decoded, report, kind);
        out.outputs.push_back(RepairOutputFile{written->path, "repaired", kind, written_size, report, {}});
        out.actions.insert(out.actions.end(), pieces->actions.begin(), pieces->actions.end());
        out.actions.insert(out.actions.end(), judged.begin(), judged.end());
        after = std::move(report);
      }
    }
  } else if (engine) {
    out.engine_id = std::string(engine->id());
    auto repaired = engine->repair(bytes, cancel);
    if (!repaired) {
      repair_error = repaired.error();
    } else {
      ValidationReport report = validate_structure(repaired->data, kind, cancel, &executor);
      check_package(repaired->data, report);
      VL_TRY_STATUS(in.sound());
      if (auto no_document = missing_main_part(report)) {
        repair_error = std::move(*no_document);
        ooxml_issues = false;
      } else {
        const CopyDecode decode{services, kind, cancel};
        VL_TRY(auto written, write_output_file(executor, dest, output_name, repaired->data, &decode, cancel,
                                               {target.canonical_input}, kOverwritesOriginal));
        join_decode_report(written.decoded, report, kind);
        out.outputs.push_back(RepairOutputFile{written.path, "repaired", kind, repaired->data.size(), report, {}});
        out.actions.insert(out.actions.end(), repaired->actions.begin(), repaired->actions.end());
        after = std::move(report);
      }
    }
  }

  if (is_salvage_kind(kind) && (!after || after->status != IntegrityStatus::Validated || ooxml_issues)) {
    VL_TRY_STATUS(salvage_document(in, kind, target, after, repair_error, services, executor, out));
  }

  if (out.outputs.empty()) return std::unexpected(repair_error ? *repair_error : no_engine_error());
  if (!cleaned.empty()) out.actions.push_back(cleaned);
  out.output_path = out.outputs.front().path;
  out.output_size = out.outputs.front().size;
  if (after) {
    out.after = *after;
    // Recovered only when the check found all of it sound and the repair lost nothing.
    out.outcome = judge_repaired(out.after, out.actions);
    out.before = input_status_after_repair(out.before, out.after.status, out.actions);
    if (!out.outputs.empty() && out.outputs.front().kind == "repaired") out.outputs.front().validation = out.after;
  } else {
    const RepairOutputFile* validated = nullptr;
    for (const auto& o : out.outputs) {
      if (o.validation) {
        validated = &o;
        break;
      }
    }
    out.after = validated ? *validated->validation : formats::salvage_only_report();
    out.after.issues.emplace_back("salvage_content_only");
    out.outcome = RecoveryOutcome::PartiallyRecovered;
  }
  return out;
}

}  // namespace vl::repair
