// `vl-bench scan SOURCE [--offset N] [--mode recommended|metadata_first|deep_signature] [--live]`:
// runs the file-system drivers at the offset and prints every candidate as one JSON line,
// then {"summary": ..., "seconds": ...}. Deleted files only, unless --live asks for existing
// ones too.
#include <charconv>
#include <cstdio>
#include <type_traits>
#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/scan.h"
#include "domain/text.h"
#include "fs/driver.h"
#include "fs/ntfs/recover.h"
#include "fs/registry.h"
#include "storage/image_file.h"
#include "vl-bench/command.h"

namespace {

using Json = nlohmann::ordered_json;

// A compact JSON writer for candidate lines: a scan of a large volume prints hundreds of
// thousands of them (the shared JSON writer takes this over once it lands).
class Line {
 public:
  explicit Line(std::string& buffer) : out_(buffer) { out_.clear(); }
  void raw(std::string_view s) { out_ += s; }
  void key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    text(k);
    out_ += ':';
  }
  void open() {
    out_ += '{';
    first_ = true;
  }
  void close() {
    out_ += '}';
    first_ = false;
  }
  void text(std::string_view s) {
    if (!vl::is_valid_utf8(s)) {
      const std::string clean = vl::utf8_lossy(s);
      return text(clean);
    }
    out_ += '"';
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c != '"' && c != '\\' && c >= 0x20) continue;
      out_.append(s.data() + run, i - run);
      run = i + 1;
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += static_cast<char>(c);
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out_ += buf;
      }
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
  }
  void number(uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, end);
  }
  void number(int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, end);
  }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void null() { out_ += "null"; }
  void texts(const std::vector<std::string>& list) {
    out_ += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ',';
      text(list[i]);
    }
    out_ += ']';
  }
  template <typename T>
  void optional(const std::optional<T>& v) {
    if (!v) return null();
    if constexpr (std::is_same_v<T, std::string>) text(*v);
    else number(*v);
  }
  const std::string& str() const { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

// The candidate's members in field order.
const std::string& candidate_line(const vl::RecoveryCandidate& c) {
  static std::string buffer;  // one line at a time, on the job thread only
  Line j(buffer);
  j.open();
  j.key("candidate_id"), j.text(c.candidate_id);
  j.key("source_target_id"), j.text(c.source_target_id);
  j.key("original_path"), j.optional(c.original_path);
  j.key("original_name"), j.optional(c.original_name);
  j.key("detected_type"), j.text(vl::file_kind_name(c.detected_type));
  j.key("size_estimate"), j.optional(c.size_estimate);
  j.key("source_extents"), j.raw("[");
  for (size_t i = 0; i < c.source_extents.size(); ++i) {
    if (i) j.raw(",");
    const auto& e = c.source_extents[i];
    j.open();
    j.key("source_offset"), j.number(e.source_offset);
    j.key("length"), j.number(e.length);
    j.key("sparse"), j.boolean(e.sparse);
    j.close();
  }
  j.raw("]");
  if (c.inline_data) {
    j.key("inline_data"), j.raw("[");
    for (size_t i = 0; i < c.inline_data->size(); ++i) {
      if (i) j.raw(",");
      j.number(uint64_t{(*c.inline_data)[i]});
    }
    j.raw("]");
  }
  if (c.staged_path) j.key("staged_path"), j.text(*c.staged_path);
  j.key("discovery_method"), j.text(vl::discovery_method_name(c.discovery_method));
  j.key("engine_id"), j.text(c.engine_id);
  j.key("confidence"), j.text(vl::confidence_name(c.confidence));
  j.key("confidence_reasons"), j.texts(c.confidence_reasons);
  j.key("integrity_status"), j.text(vl::integrity_status_name(c.integrity_status));
  j.key("preview_available"), j.boolean(c.preview_available);
  j.key("warnings"), j.texts(c.warnings);
  j.key("is_deleted"), j.boolean(c.is_deleted);
  j.key("modified"), j.optional(c.modified);
  j.key("created"), j.optional(c.created);
  j.key("partition_offset"), j.number(c.partition_offset);
  j.key("sources"), j.raw("[");
  for (size_t i = 0; i < c.sources.size(); ++i) {
    if (i) j.raw(",");
    j.open();
    j.key("engine_id"), j.text(c.sources[i].engine_id);
    j.key("method"), j.text(vl::discovery_method_name(c.sources[i].method));
    j.key("native_ref"), j.text(c.sources[i].native_ref);
    j.close();
  }
  j.raw("]");
  if (c.head_hash) j.key("head_hash"), j.text(*c.head_hash);
  if (c.suggested_name) j.key("suggested_name"), j.text(*c.suggested_name);
  j.close();
  return j.str();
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
  // Existing files too, not only deleted ones.
  bool live = false;
  if (auto it = std::find(args.begin(), args.end(), "--live"); it != args.end()) {
    live = true;
    args.erase(it);
  }
  if (args.size() != 1) return vl::bench::fail("usage: scan SOURCE [--offset N] [--mode recommended|metadata_first|deep_signature] [--live]");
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
  options.include_live = live;
  options.mode = *mode;
  vl::NullProgressSink progress;
  vl::CancelFlag cancel;
  const std::string description = source.description();
  vl::CandidateSink sink = [&](vl::RecoveryCandidate c) {
    c.partition_offset = offset;
    if (c.source_target_id.empty()) c.source_target_id = description;
    vl::bench::print_line(candidate_line(c));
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

vl::bench::Registration reg{"scan", "SOURCE [--offset N] [--mode recommended|metadata_first|deep_signature] [--live]", run_scan};

}  // namespace
