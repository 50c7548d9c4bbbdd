#include "repair/zip/engine.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "domain/seeded_hash.h"
#include "domain/text.h"
#include "formats/detect.h"
#include "formats/ooxml/opc.h"
#include "formats/validate.h"
#include "formats/zip/entries.h"
#include "formats/zip/member_facts.h"
#include "formats/zip/parts.h"
#include "formats/zip/records.h"
#include "formats/zip/validate.h"
#include "formats/zip/writer.h"
#include "repair/ooxml/package_repair.h"

namespace vl::repair::zip {

using formats::Bytes;
using formats::as_text;
using formats::check_input_size;
using formats::classify_container;
using formats::find_bytes;
using formats::is_zip_family;
using formats::validate_structure;
using formats::zip::ZipEntryState;
using formats::zip::ZipEntryStatus;
using formats::zip::ZipEntrySummary;
using formats::zip::check_container_parts;
using formats::zip::is_unsafe_entry_name;
using formats::zip::kLocalSigBytes;
using formats::zip::recover_zip_entries;
using formats::zip::validate_zip_listing;
using formats::zip::zip_entry_status_text;

namespace {

constexpr FileKind kProbeKinds[] = {FileKind::Zip, FileKind::Docx, FileKind::Xlsx,
                                    FileKind::Pptx, FileKind::Odf, FileKind::Hwpx};

FileKind container_kind(Bytes bytes) {
  const FileKind k = classify_container(bytes, std::nullopt);
  return k == FileKind::Unknown ? FileKind::Zip : k;
}

// The status text without the Corrupt and Bomb details.
std::string short_status(const ZipEntryStatus& s) {
  if (s.state == ZipEntryState::Corrupt) return "Corrupt";
  if (s.state == ZipEntryState::Bomb) return "Bomb";
  return zip_entry_status_text(s);
}

std::string lossy(Bytes name) { return utf8_lossy(as_text(name)); }

}  // namespace

EngineProbe ZipRepairEngine::probe(Bytes bytes, std::optional<std::string_view> name) const {
  return probe_engine(bytes, name, kProbeKinds, "zip");
}

ValidationReport ZipRepairEngine::check_structure(Bytes bytes, const CancelFlag& cancel) const {
  const FileKind k = classify_container(bytes, std::nullopt);
  return validate_structure(bytes, is_zip_family(k) ? k : FileKind::Zip, cancel);
}

Result<InspectReport> ZipRepairEngine::inspect(Bytes bytes, const CancelFlag& cancel) const {
  return inspect_zip(bytes, cancel);
}

Result<RepairOutput> ZipRepairEngine::repair(Bytes bytes, const CancelFlag& cancel) const {
  return repair_zip(bytes, cancel);
}

Result<SplicedOutput> ZipRepairEngine::repair_pieces(Bytes bytes, const CancelFlag& cancel) const {
  return repair_zip_pieces(bytes, cancel);
}

Result<InspectReport> inspect_zip(Bytes bytes, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_input_size(bytes));
  // In a repair, the large XML parts the walk decodes are judged while their data is at hand,
  // so that the package repair and the checks of its copy take the verdicts from there.
  // One part at a time is decoded, so one stream of facts serves.
  std::optional<ooxml::PartFactsStream> part;
  formats::zip::MemberDecodeHook hook;
  hook.wants = [&part](Bytes name, const formats::zip::EntryFields& f) {
    if (f.method != formats::zip::kMethodDeflated || f.compressed_size < formats::zip::kMemberFactsMinBytes ||
        f.uncompressed_size < ooxml::kHeldPartBytes || f.uncompressed_size > formats::zip::kMaxPartBytes) {
      return false;
    }
    const std::string_view text = as_text(name);
    if (!formats::ooxml::is_xml_part_name(text) || ooxml::always_held(text, "")) return false;
    part.emplace();
    return true;
  };
  hook.run = [&part](std::span<const uint8_t> run) { part->feed(run); };
  hook.decoded = [&part](Bytes compressed, uint64_t consumed, uint32_t crc32) {
    part->remember(compressed, consumed, crc32);
    part.reset();
  };
  VL_TRY(auto listed,
         recover_zip_entries(bytes, cancel, formats::zip::member_facts_kept() ? &hook : nullptr));
  const FileKind kind = container_kind(bytes);
  InspectReport report;
  std::optional<std::vector<std::string>> container_issues;
  bool damaged = false;
  auto add = [&](IssueSeverity sev, std::string_view code, std::string message, std::optional<uint64_t> offset) {
    report.issues.push_back(new_inspect_issue(sev, code, std::move(message), offset));
  };
  if (listed.no_signature) {
    add(IssueSeverity::Critical, "zip.not_zip", "no ZIP local header found", 0);
  } else {
    if (!listed.end_record_found) add(IssueSeverity::Error, "zip.eocd_missing", "end of central directory record not found", std::nullopt);
    if (listed.central_directory_error) add(IssueSeverity::Error, "zip.central_directory_corrupt", *listed.central_directory_error, std::nullopt);
    damaged = !listed.end_record_found || listed.central_directory_error.has_value();
    for (const auto& e : listed.entries) {
      const std::string name = lossy(e.name);
      if (is_unsafe_entry_name(e.name)) {
        add(IssueSeverity::Warning, "zip.path_traversal", "unsafe entry name: " + name, e.offset);
        damaged = true;
      }
      const std::string message = name + ": " + short_status(e.status);
      switch (e.status.state) {
        case ZipEntryState::Ok: break;
        case ZipEntryState::CrcMismatch: add(IssueSeverity::Error, "zip.crc_mismatch", message, e.offset), damaged = true; break;
        case ZipEntryState::SizeMismatch: add(IssueSeverity::Error, "zip.size_mismatch", message, e.offset), damaged = true; break;
        case ZipEntryState::Truncated: add(IssueSeverity::Error, "zip.entry_truncated", message, e.offset), damaged = true; break;
        case ZipEntryState::Corrupt: add(IssueSeverity::Error, "zip.entry_corrupt", message, e.offset), damaged = true; break;
        case ZipEntryState::LocalCorrupt: add(IssueSeverity::Error, "zip.local_header_corrupt", message, e.offset), damaged = true; break;
        case ZipEntryState::Bomb: add(IssueSeverity::Warning, "zip.bomb_guard", message, e.offset); break;
        case ZipEntryState::Unsupported: add(IssueSeverity::Info, "zip.unsupported_method", message, e.offset); break;
        case ZipEntryState::Encrypted: add(IssueSeverity::Info, "zip.encrypted", message, e.offset); break;
      }
    }
    VL_TRY(auto parts, check_container_parts(bytes, kind, cancel));
    container_issues = std::move(parts);
    for (const auto& text : *container_issues) {
      const std::string code = text.substr(0, text.find(':'));
      IssueSeverity sev = IssueSeverity::Error;
      if (code == "ooxml.content_types_missing") damaged = true;
      if (code == "hwpx.content_hpf_missing" || code == "ooxml.main_part_missing") sev = IssueSeverity::Critical;
      add(sev, code, text, std::nullopt);
    }
  }
  if (listed.no_signature || !damaged) {
    report.repairable = false;
  } else {
    const bool any_ok = std::any_of(listed.entries.begin(), listed.entries.end(),
                                    [](const ZipEntrySummary& e) { return e.status.ok(); });
    report.repairable = any_ok || find_bytes(bytes, Bytes(kLocalSigBytes), 0).has_value();
  }
  // The listing and member issues above are the validator's own first steps.
  report.status = validate_zip_listing(bytes, kind, listed, container_issues ? &*container_issues : nullptr, cancel).status;
  report.summary = summarize_issues(report.issues, report.repairable);
  report.engine_id = "repair.zip";
  report.detected_type = kind;
  report.file_size = bytes.size();
  return report;
}

}  // namespace vl::repair::zip
