// `vl-bench carve SOURCE [--threads N] [--mode recommended|metadata_first|deep_signature]`:
// the carving run over the whole source; one RecoveryCandidate JSON per line as they are
// found, then {"summary": ScanSummary, "seconds"}.
#include <nlohmann/json.hpp>

#include "carving/carve.h"
#include "storage/image_file.h"
#include "vl-bench/command.h"

namespace {

using Json = nlohmann::ordered_json;

template <typename T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The record's fields in their declared order (until the shared JSON writer is in place).
Json candidate_json(const vl::RecoveryCandidate& c) {
  Json extents = Json::array();
  for (const auto& e : c.source_extents) {
    extents.push_back(Json{{"source_offset", e.source_offset}, {"length", e.length}, {"sparse", e.sparse}});
  }
  Json sources = Json::array();
  for (const auto& s : c.sources) {
    sources.push_back(Json{{"engine_id", s.engine_id},
                           {"method", std::string(vl::discovery_method_name(s.method))},
                           {"native_ref", s.native_ref}});
  }
  Json j;
  j["candidate_id"] = c.candidate_id;
  j["source_target_id"] = c.source_target_id;
  j["original_path"] = optional_json(c.original_path);
  j["original_name"] = optional_json(c.original_name);
  j["detected_type"] = std::string(vl::file_kind_name(c.detected_type));
  j["size_estimate"] = optional_json(c.size_estimate);
  j["source_extents"] = extents;
  j["inline_data"] = optional_json(c.inline_data);
  j["staged_path"] = optional_json(c.staged_path);
  j["discovery_method"] = std::string(vl::discovery_method_name(c.discovery_method));
  j["engine_id"] = c.engine_id;
  j["confidence"] = std::string(vl::confidence_name(c.confidence));
  j["confidence_reasons"] = c.confidence_reasons;
  j["integrity_status"] = std::string(vl::integrity_status_name(c.integrity_status));
  j["preview_available"] = c.preview_available;
  j["warnings"] = c.warnings;
  j["is_deleted"] = c.is_deleted;
  j["modified"] = optional_json(c.modified);
  j["created"] = optional_json(c.created);
  j["partition_offset"] = c.partition_offset;
  j["sources"] = sources;
  j["head_hash"] = optional_json(c.head_hash);
  j["suggested_name"] = optional_json(c.suggested_name);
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

int run_carve(const vl::bench::Args& given) {
  vl::bench::Stopwatch watch;
  vl::bench::Args args = given;
  const std::string threads_text = vl::bench::take_option(args, "--threads");
  const std::string mode_text = vl::bench::take_option(args, "--mode", "recommended");
  if (args.size() != 1) return vl::bench::fail("usage: carve SOURCE [--threads N] [--mode MODE]");

  vl::ScanOptions scan;
  if (mode_text == "recommended") {
    scan.mode = vl::ScanMode::Recommended;
  } else if (mode_text == "metadata_first") {
    scan.mode = vl::ScanMode::MetadataFirst;
  } else if (mode_text == "deep_signature") {
    scan.mode = vl::ScanMode::DeepSignature;
  } else {
    return vl::bench::fail("unknown mode: " + mode_text);
  }
  vl::carving::CarveOptions options = vl::carving::default_carve_options(scan.mode);
  if (!threads_text.empty()) {
    try {
      const unsigned long n = std::stoul(threads_text);
      if (n == 0 || n > vl::carving::kMaxCarveThreads) return vl::bench::fail("--threads must be 1 to 65535");
      options.threads = static_cast<unsigned>(n);
    } catch (const std::exception&) {
      return vl::bench::fail("--threads must be a number");
    }
  }

  auto source = vl::storage::open_component_file(args[0]);
  if (!source) return vl::bench::fail(vl::format_domain_error(source.error()));

  vl::NullProgressSink progress;
  const vl::CandidateSink sink = [](vl::RecoveryCandidate c) { vl::bench::print_line(candidate_json(c).dump()); };
  const vl::ScanSummary summary =
      vl::carving::carve_source(options, **source, 0, (*source)->len(), scan, std::string(vl::carving::kCarveEngineId),
                                {}, progress, vl::CancelFlag(), sink);
  vl::bench::print_line(Json{{"summary", summary_json(summary)}, {"seconds", watch.seconds()}}.dump());
  return 0;
}

vl::bench::Registration reg{"carve", "SOURCE [--threads N] [--mode recommended|metadata_first|deep_signature]",
                            run_carve};

}  // namespace
