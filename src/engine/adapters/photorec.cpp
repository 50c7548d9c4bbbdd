/*
 * Drives an outside carver as a separate process and turns the files it leaves on disk into
 * recovery candidates. The run method checks its preconditions, creates a fresh folder, waits for
 * the process and passes that folder to import_run_folder. The import takes names, sizes and byte
 * runs from each report.xml, or lists the folder when no report can be read, and hands the sink a
 * candidate for each file that passes its checks. A time-out, a non-zero exit code or a
 * cancellation is noted in the summary, and whatever was saved by then is still imported. The
 * report is read by plain text search under fixed limits, so damaged parts are dropped and the
 * rest is kept.
 */
#include "engine/adapters/photorec.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>

#include "domain/kind_lookup.h"
#include "domain/text.h"
#include "engine/adapters/tools.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/process.h"
#include "platform/read_file.h"

namespace vl::engine::adapters {
namespace fsys = std::filesystem;
namespace {

// Returns a view into s, so the result lives no longer than the text it came from. Text of nothing
// but ASCII white space gives an empty view.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A decimal number with an optional leading '+'; anything else is none.
std::optional<uint64_t> parse_decimal(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit, so the end check is what rejects
  // "12k" or "12 34". A value above 64 bits fails through ec instead of wrapping.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Takes the first opening tag and the first closing tag after it, without nesting. The text
// between is returned untrimmed as a view into body; a missing tag on either side gives none,
// while an empty element gives an empty view.
std::optional<std::string_view> element_text(std::string_view body, std::string_view open, std::string_view close) {
  size_t b = body.find(open);
  if (b == std::string_view::npos) return std::nullopt;
  b += open.size();
  size_t e = body.find(close, b);
  if (e == std::string_view::npos) return std::nullopt;
  return body.substr(b, e - b);
}

// Accepts either quote character. In " img_offset='512' len='1024'" the name "len" builds the key
// len=' and yields 1024. The first quote style found decides the answer, so a malformed number
// there gives none without trying the other style.
std::optional<uint64_t> attribute_number(std::string_view attrs, std::string_view name) {
  for (char quote : {'\'', '"'}) {
    std::string key = std::string(name) + "=" + quote;
    size_t p = attrs.find(key);
    if (p == std::string_view::npos) continue;
    std::string_view rest = attrs.substr(p + key.size());
    return parse_decimal(rest.substr(0, rest.find(quote)));
  }
  return std::nullopt;
}

bool names_regular_file(const fsys::path& p) {
  const auto info = platform::path_info(p.string());
  return info && info->is_regular();
}

bool previewable(FileKind k) {
  switch (k) {
    case FileKind::Jpeg: case FileKind::Png: case FileKind::Gif: case FileKind::Bmp: case FileKind::Webp:
    case FileKind::Tiff: case FileKind::Heic: case FileKind::Cr2: case FileKind::Cr3: case FileKind::Nef:
    case FileKind::Arw: case FileKind::Dng: case FileKind::Orf: case FileKind::Rw2: case FileKind::Raf:
    case FileKind::Psd: case FileKind::Ico: case FileKind::Pdf: case FileKind::Txt:
      return true;
    default:
      return false;
  }
}

// Reads at most kMaxReportBytes of the report; none when it cannot be read.
std::optional<std::string> read_report(const fsys::path& path) {
  // A report above the cap is cut, not refused. An object split by the cut has lost its closing
  // tag, and parse_photorec_report drops it while keeping those before it.
  auto bytes = platform::read_file_capped(path.string(), kMaxReportBytes, {.follow_links = true, .truncate_at_cap = true});
  if (!bytes) return std::nullopt;
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::vector<PhotorecReportEntry> list_staged_files(const fsys::path& dir) {
  std::vector<PhotorecReportEntry> out;
  const auto items = platform::list_folder(dir.string());
  if (!items) return out;
  for (const platform::FolderItem& item : *items) {
    // A regular file, through a link too.
    const auto info = platform::path_info((dir / item.name).string());
    if (!info || !info->is_regular()) continue;
    out.push_back({item.name, {}, info->size});
  }
  // Sorting makes the order of candidates independent of the order in which the folder is listed.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.filename < b.filename; });
  return out;
}

std::vector<fsys::path> list_recup_dirs(const fsys::path& dir) {
  std::vector<fsys::path> out;
  const auto items = platform::list_folder(dir.string());
  if (!items) return out;
  for (const platform::FolderItem& item : *items) {
    // The lossy text serves this comparison alone; the path below is built from the name as
    // listed, so it still opens the right folder.
    if (!utf8_lossy(item.name).starts_with("recup_dir.")) continue;
    // A folder, through a link too.
    const fsys::path path = dir / item.name;
    const auto info = platform::path_info(path.string());
    if (info && info->is_folder()) out.push_back(path);
  }
  // The order is by text, so recup_dir.10 comes before recup_dir.2. It decides which files are
  // handed on first when max_candidates ends the import early.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<std::string> parse_photorec_version(std::string_view output) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // A final line break adds no empty line, so empty output leaves lines empty and gives none,
  // whereas a lone "\n" gives one empty line and thus an empty version.
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.empty()) return std::nullopt;
  for (auto l : lines) {
    // 9 is the length of "Version: ". The first such line wins, wherever it stands in the output.
    if (l.starts_with("Version: ")) return std::string(trim(l.substr(9)));
  }
  return std::string(trim(lines.front()));
}

namespace {

std::optional<std::string> query_photorec_version(const std::string& executable) {
  // The query has a flag of its own because its callers have none to pass; the time limit is what
  // ends a program that hangs.
  CancelFlag own;
  auto run = platform::run_tool_process(executable, {"/version"}, std::nullopt, kVersionQuerySeconds, own);
  if (!run) return std::nullopt;
  return parse_photorec_version(run->stdout_text);
}

}  // namespace

// Starts the program at once and waits for its answer, unlike locate_photorec, which leaves that
// to the first call of version.
PhotorecAdapter new_photorec_adapter(std::optional<std::string> executable) {
  PhotorecAdapter a;
  if (!executable) return a;
  a.executable = std::move(executable);
  a.version = query_photorec_version(*a.executable);
  return a;
}

PhotorecAdapter locate_photorec() {
  PhotorecAdapter a;
  a.executable = locate_tool(photorec_tool_row());
  a.version_on_demand = a.executable.has_value();
  return a;
}

// Each piece reaches from one opening tag to the next, so an object without a closing tag is lost
// alone and cannot swallow its neighbour. Objects without a filename are dropped too, yet both
// kinds count towards kMaxReportFileObjects.
std::vector<PhotorecReportEntry> parse_photorec_report(std::string_view text) {
  std::vector<PhotorecReportEntry> out;
  constexpr std::string_view kOpen = "<fileobject>";
  size_t pos = text.find(kOpen);
  size_t pieces = 0;
  while (pos != std::string_view::npos && pieces < kMaxReportFileObjects) {
    ++pieces;
    size_t b = pos + kOpen.size();
    size_t next = text.find(kOpen, b);
    std::string_view piece = text.substr(b, next == std::string_view::npos ? std::string_view::npos : next - b);
    // Must advance before the checks below, whose continue would otherwise examine the same piece
    // again.
    pos = next;
    size_t close = piece.find("</fileobject>");
    if (close == std::string_view::npos) continue;
    std::string_view body = piece.substr(0, close);
    auto name = element_text(body, "<filename>", "</filename>");
    if (!name) continue;
    PhotorecReportEntry e;
    e.filename = std::string(trim(*name));
    // A missing or malformed size stays 0, and the import then records no extents for the file.
    if (auto sz = element_text(body, "<filesize>", "</filesize>")) e.filesize = parse_decimal(*sz).value_or(0);
    // The search also matches a "<byte_runs>" tag. With no offset and length in its attributes it
    // adds no run, but it uses up one step of kMaxByteRunsPerObject.
    size_t r = body.find("<byte_run");
    size_t runs = 0;
    while (r != std::string_view::npos && runs < kMaxByteRunsPerObject) {
      ++runs;
      std::string_view rest = body.substr(r + 9);
      std::string_view attrs = rest.substr(0, rest.find('>'));
      auto off = attribute_number(attrs, "img_offset");
      auto len = attribute_number(attrs, "len");
      if (off && len) e.runs.emplace_back(*off, *len);
      r = body.find("<byte_run", r + 9);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Reads the digits that directly follow a leading lower-case "f" in the last path component:
// "recup_dir.1/f0000100.jpg" gives 100. Another first letter, no digit after it, or a number above
// 64 bits gives none.
std::optional<uint64_t> photorec_sector_from_name(std::string_view name) {
  if (size_t slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name.front() != 'f') return std::nullopt;
  name.remove_prefix(1);
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + digits, v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::string PhotorecEngine::version() const {
  if (state_.version_on_demand && state_.executable) {
    // Concurrent callers share one query and wait for it to end. A failed query is remembered as
    // well, so the program is not started again and the answer stays "not-installed" even though
    // an executable was found.
    std::call_once(version_once_, [this] { asked_version_ = query_photorec_version(*state_.executable); });
    return asked_version_.value_or("not-installed");
  }
  return state_.version.value_or("not-installed");
}

EngineCapabilities PhotorecEngine::capabilities() const { return tool_capabilities(); }

Result<ProbeReport> PhotorecEngine::probe(const BlockSource& source, const ScanOptions& options,
                                          const CancelFlag&) const {
  ProbeReport r;
  if (!state_.executable) {
    r.notes.push_back("photorec_not_installed");
  } else {
    r.supported = !options.staging_dir.empty() && !options.source_os_path.empty();
  }
  // Comes last to override the answer above: an empty source is unsupported even when both paths
  // are set.
  if (source.is_empty()) r.supported = false;
  return r;
}

uint64_t PhotorecEngine::import_run_folder(const std::string& run_dir, const std::string& run_name,
                                           const BlockSource& source, const ScanOptions& options,
                                           const CandidateSink& sink) {
  const uint64_t source_len = source.len();
  const std::string description = source.description();
  uint64_t count = 0;
  for (const auto& folder : list_recup_dirs(run_dir)) {
    std::vector<PhotorecReportEntry> entries;
    // A readable report without file objects leaves entries empty; the folder listing is used only
    // when reading fails.
    if (auto report = read_report(folder / "report.xml")) {
      entries = parse_photorec_report(*report);
    } else {
      entries = list_staged_files(folder);
    }
    for (const auto& entry : entries) {
      // Keeps just the last component, so a report entry such as "a/b/f1.jpg" is looked up
      // directly in this folder. The names skipped below would denote a folder instead of a file
      // in it.
      fsys::path name = fsys::path(entry.filename).filename();
      if (name.empty() || name == "." || name == "..") continue;
      fsys::path staged = folder / name;
      // The report may name files that are not on disk; a candidate without staged bytes could not
      // be previewed or recovered.
      if (!names_regular_file(staged)) continue;
      const std::string text_name = utf8_lossy(name.string());
      const FileKind kind = kind_from_extension(text_name);
      RecoveryCandidate c = new_adapter_candidate("photorec:" + run_name + "/" + text_name,
                                                  std::string(kPhotorecEngineId), kind);
      c.source_target_id = description;
      c.size_estimate = entry.filesize;
      c.staged_path = staged.string();
      c.confidence = Confidence::Medium;
      c.confidence_reasons = {"photorec_signature_and_structure_check"};
      c.preview_available = previewable(kind);
      // Extents are evidence of where the file lay; every one is clipped to the source.
      uint64_t remaining = entry.filesize;
      // With a size of 1000, runs (4096, 512) and (8192, 512) and a source of 8392 bytes, the
      // extents are 512 bytes at 4096 and min(512, 488, 200) = 200 bytes at 8192.
      for (const auto& [offset, length] : entry.runs) {
        // Testing the offset first keeps source_len - offset from wrapping below zero. The first
        // run that starts past the end also ends the loop for later runs.
        if (remaining == 0 || offset >= source_len) break;
        uint64_t take = std::min({length, remaining, source_len - offset});
        if (take > 0) c.source_extents.push_back(Extent{offset, take, false});
        // Subtracts the run's own length, not the clipped one, and at most what remains, so the
        // counter stops at zero.
        remaining -= std::min(length, remaining);
      }
      if (c.source_extents.empty()) {
        if (auto sector = photorec_sector_from_name(text_name)) {
          // Sector 100 gives offset 51200. A product that would overflow becomes UINT64_MAX, which
          // cannot be below source_len, so the next test rejects it.
          uint64_t offset = *sector > UINT64_MAX / kPhotorecNameSectorSize ? UINT64_MAX
                                                                            : *sector * kPhotorecNameSectorSize;
          if (offset < source_len && entry.filesize > 0) {
            c.source_extents.push_back(Extent{offset, std::min(entry.filesize, source_len - offset), false});
          }
        }
      }
      if (!options.selects(kind)) continue;
      sink(std::move(c));
      ++count;
      // The count runs across all folders of the run and includes only candidates the sink
      // received, not those filtered out by kind.
      if (options.max_candidates && count >= *options.max_candidates) return count;
    }
  }
  return count;
}

Result<ScanSummary> PhotorecEngine::run(const BlockSource& source, const ScanOptions& options, ProgressSink& progress,
                                        const CancelFlag& cancel, const CandidateSink& sink) const {
  if (!state_.executable) return std::unexpected(DomainError(ErrorKind::EngineUnavailable, "photorec not installed"));
  if (options.source_os_path.empty()) {
    return std::unexpected(DomainError(ErrorKind::NotSupported, "photorec needs an OS source path"));
  }
  if (options.staging_dir.empty()) {
    return std::unexpected(DomainError(ErrorKind::NotSupported, "photorec needs a staging directory on the destination"));
  }
  const fsys::path base = fsys::path(options.staging_dir) / "photorec";
  if (auto made_base = platform::make_folders(base.string()); !made_base) {
    return fail(platform::destination_error(made_base.error()));
  }
  // A folder of this run's own: files left by earlier runs are not imported again and
  // candidate ids of different runs cannot collide.
  auto made = platform::make_unique_folder((base / "run-").string());
  if (!made) return fail(platform::destination_error(made.error()));
  const fsys::path run_dir = *made;
  const std::string run_name = run_dir.filename().string();

  const auto start = std::chrono::steady_clock::now();
  // The /d value is a prefix to which PhotoRec adds ".1", ".2" and so on; it must match the prefix
  // list_recup_dirs looks for. The command list ends with "search", which starts the carving.
  const std::vector<std::string> args = {"/log", "/d", (run_dir / "recup_dir").string(), "/cmd", options.source_os_path,
                                         "partition_none,fileopt,everything,enable,search"};
  const uint64_t length = source.len();
  // Sent unchanged on each callback, since no position is read back from the program while it
  // runs.
  JobProgress tick{JobPhase::Carving, std::string(kPhotorecEngineId), 0, length, 0, 0};
  VL_TRY(auto ran, platform::run_tool_process(*state_.executable, args, run_dir.string(), kPhotorecTimeLimitSeconds, cancel,
                                              [&] { progress.report(tick); }));

  ScanSummary s;
  s.engine_id = std::string(kPhotorecEngineId);
  if (ran.timed_out) s.warnings.push_back("photorec_timeout");
  if (ran.exit_code && *ran.exit_code != 0) s.warnings.push_back("photorec_exit_code_" + std::to_string(*ran.exit_code));
  s.cancelled = ran.cancelled;
  s.candidates_found = import_run_folder(run_dir.string(), run_name, source, options, sink);
  // All or nothing, for want of a position: a cancelled run counts as 0 bytes.
  s.bytes_scanned = ran.cancelled ? 0 : length;
  s.elapsed_ms = fs::elapsed_ms_since(start);
  return s;
}

Status PhotorecEngine::validate() const {
  return std::unexpected(
      DomainError(ErrorKind::NotSupported, "photorec has no standalone validator; use the independent validator"));
}

// Availability means that an executable was found; it does not depend on whether the version query
// succeeded.
EngineDescriptor PhotorecEngine::describe() const {
  EngineDescriptor d = tool_descriptor("GPL-2.0-or-later (user-installed, not bundled, separate process)",
                                       state_.executable.has_value());
  d.detail.push_back(state_.executable ? "detected" : "install TestDisk/PhotoRec from www.cgsecurity.org to enable");
  return d;
}

}  // namespace vl::engine::adapters
