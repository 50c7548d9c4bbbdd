// `vl-bench scan SOURCE [--offset N] [--mode recommended|metadata_first|deep_signature]`:
// runs the file-system drivers at the offset and prints every candidate as one JSON line,
// then {"summary": ..., "seconds": ...}.
#include <charconv>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/scan.h"
#include "fs/driver.h"
#include "fs/ntfs/recover.h"
#include "fs/registry.h"
#include "storage/image_file.h"
#include "vl-bench/command.h"

namespace {

using Json = nlohmann::ordered_json;

// The candidate's members in field order (the shared JSON writer takes this over once it lands).
Json candidate_json(const vl::RecoveryCandidate& c) {
  auto opt_text = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  Json j;
  j["candidate_id"] = c.candidate_id;
  j["source_target_id"] = c.source_target_id;
  j["original_path"] = opt_text(c.original_path);
  j["original_name"] = opt_text(c.original_name);
  j["detected_type"] = std::string(vl::file_kind_name(c.detected_type));
  j["size_estimate"] = c.size_estimate ? Json(*c.size_estimate) : Json(nullptr);
  Json extents = Json::array();
  for (const auto& e : c.source_extents) {
    extents.push_back(Json{{"source_offset", e.source_offset}, {"length", e.length}, {"sparse", e.sparse}});
  }
  j["source_extents"] = std::move(extents);
  if (c.inline_data) j["inline_data"] = *c.inline_data;
  if (c.staged_path) j["staged_path"] = *c.staged_path;
  j["discovery_method"] = std::string(vl::discovery_method_name(c.discovery_method));
  j["engine_id"] = c.engine_id;
  j["confidence"] = std::string(vl::confidence_name(c.confidence));
  j["confidence_reasons"] = c.confidence_reasons;
  j["integrity_status"] = std::string(vl::integrity_status_name(c.integrity_status));
  j["preview_available"] = c.preview_available;
  j["warnings"] = c.warnings;
  j["is_deleted"] = c.is_deleted;
  j["modified"] = c.modified ? Json(*c.modified) : Json(nullptr);
  j["created"] = c.created ? Json(*c.created) : Json(nullptr);
  j["partition_offset"] = c.partition_offset;
  Json sources = Json::array();
  for (const auto& s : c.sources) {
    sources.push_back(Json{{"engine_id", s.engine_id},
                           {"method", std::string(vl::discovery_method_name(s.method))},
                           {"native_ref", s.native_ref}});
  }
  j["sources"] = std::move(sources);
  if (c.head_hash) j["head_hash"] = *c.head_hash;
  if (c.suggested_name) j["suggested_name"] = *c.suggested_name;
  return j;
}

Json summary_json(const vl::ScanSummary& s) {
  Json j;
  j["engine_id"] = s.engine_id;
  j["candidates_found"] = s.candidates_found;
  j["bytes_scanned"] = s.bytes_scanned;
  j["read_errors"] = s.read_errors;
  j["elapsed_ms"] = s.elapsed_ms;
  j["cancelled"] = s.cancelled;
  j["warnings"] = s.warnings;
  j["unstable_device"] = s.unstable_device;
  return j;
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<vl::ScanMode> parse_mode(const std::string& m) {
  if (m == "recommended") return vl::ScanMode::Recommended;
  if (m == "metadata_first") return vl::ScanMode::MetadataFirst;
  if (m == "deep_signature") return vl::ScanMode::DeepSignature;
  return std::nullopt;
}

int run_scan(const vl::bench::Args& input) {
  vl::bench::Stopwatch watch;
  vl::bench::Args args = input;
  const std::string offset_text = vl::bench::take_option(args, "--offset");
  const std::string mode_text = vl::bench::take_option(args, "--mode", "recommended");
  if (args.size() != 1) return vl::bench::fail("usage: scan SOURCE [--offset N] [--mode recommended|metadata_first|deep_signature]");
  uint64_t offset = 0;
  if (!offset_text.empty()) {
    auto [p, ec] = std::from_chars(offset_text.data(), offset_text.data() + offset_text.size(), offset);
    if (ec != std::errc() || p != offset_text.data() + offset_text.size()) return vl::bench::fail("bad --offset");
  }
  const auto mode = parse_mode(mode_text);
  if (!mode) return vl::bench::fail("bad --mode");

  auto opened = vl::storage::open_component_file(args[0]);
  if (!opened) return vl::bench::fail(vl::format_domain_error(opened.error()));
  const vl::BlockSource& source = **opened;

  vl::ScanOptions options;
  options.include_live = true;
  options.mode = *mode;
  vl::NullProgressSink progress;
  vl::CancelFlag cancel;
  const std::string description = source.description();
  vl::CandidateSink sink = [&](vl::RecoveryCandidate c) {
    c.partition_offset = offset;
    if (c.source_target_id.empty()) c.source_target_id = description;
    vl::bench::print_line(dump(candidate_json(c)));
  };

  const auto drivers = vl::fs::builtin_drivers();
  const vl::fs::VolumeRange range{offset, std::nullopt};
  const vl::fs::FileSystemDriver* chosen = nullptr;
  for (const auto& d : drivers) {
    try {
      if (d->probe(source, offset).is_found()) {
        chosen = d.get();
        break;
      }
    } catch (const std::exception&) {
      // A failing probe only skips its driver.
    }
  }
  if (chosen == nullptr) {
    for (const auto& d : drivers) {
      if (d->name() == "ntfs" && vl::fs::ntfs::probe_ntfs_with_backup(source, range).is_found()) chosen = d.get();
    }
  }
  vl::Result<vl::ScanSummary> summary = vl::fail(vl::ErrorKind::UnsupportedFilesystem, "no file system found at the offset");
  if (chosen != nullptr) {
    summary = chosen->scan(source, range, options, progress, cancel, sink);
  } else if (*mode == vl::ScanMode::DeepSignature) {
    summary = vl::fs::ntfs::open_ntfs_without_boot(source, offset, vl::fs::bytes_to_end(source, offset), options,
                                                   progress, cancel, sink);
  }
  if (!summary) return vl::bench::fail(vl::format_domain_error(summary.error()));
  Json last;
  last["summary"] = summary_json(*summary);
  last["seconds"] = watch.seconds();
  vl::bench::print_line(dump(last));
  return 0;
}

vl::bench::Registration reg{"scan", "SOURCE [--offset N] [--mode recommended|metadata_first|deep_signature]", run_scan};

}  // namespace
