/*
 * Drives an outside recovery program that works on drive letters and imports the tree of files it
 * saves. The run method reduces the source path to a form like "C:", prepares the output folder,
 * picks the arguments from the scan mode and waits for the process; import_staged_tree then lists
 * the tree and hands on a candidate for each file of a selected kind. No report is read: names,
 * original paths and sizes come from the saved tree, so the candidates get no extents here.
 */
#include "engine/adapters/winfr.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "domain/kind_lookup.h"
#include "domain/text.h"
#include "engine/adapters/tools.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/process.h"

namespace vl::engine::adapters {
namespace fsys = std::filesystem;

WinfrAdapter locate_winfr() { return WinfrAdapter{locate_tool(winfr_tool_row())}; }

// Accepts a bare volume in several spellings: "\\.\c:\" loses its prefix and trailing slash and
// becomes "C:". A path below the root, such as "C:\Users", or a physical drive name gives none.
std::optional<std::string> winfr_drive_letter(std::string_view p) {
  while (p.starts_with("\\\\.\\")) p.remove_prefix(4);
  while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.remove_suffix(1);
  if (p.size() != 2 || p[1] != ':') return std::nullopt;
  char c = p[0];
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
  // The check above leaves only letters, so comparing with 'a' is enough to tell lower case.
  if (c >= 'a') c = static_cast<char>(c - 'a' + 'A');
  return std::string{c, ':'};
}

// Walks the tree with an explicit stack, the root being depth 0. Folders deeper than
// kMaxWinfrDepth and folders that cannot be listed are skipped without an error.
std::vector<WinfrStagedFile> list_winfr_staged_tree(const std::string& output_dir) {
  std::vector<WinfrStagedFile> out;
  const fsys::path root(output_dir);
  std::vector<std::pair<fsys::path, int>> stack{{root, 0}};
  while (!stack.empty()) {
    // Copies the entry, because pop_back destroys the original and emplace_back below may move the
    // stack's storage.
    auto [dir, depth] = stack.back();
    stack.pop_back();
    if (depth > kMaxWinfrDepth) continue;
    const auto items = platform::list_folder(dir.string());
    if (!items) continue;
    for (const platform::FolderItem& item : *items) {
      // Skipping links keeps the walk inside the output folder and free of cycles.
      if (item.kind == platform::PathKind::Link) continue;
      const fsys::path path = dir / item.name;
      if (item.kind == platform::PathKind::Folder) {
        stack.emplace_back(path, depth + 1);
        continue;
      }
      std::string rel = utf8_lossy(path.lexically_relative(root).generic_string());
      // Where a backslash is an ordinary name character, generic_string leaves it in place;
      // import_staged_tree splits on '/' alone.
      std::replace(rel.begin(), rel.end(), '\\', '/');
      const auto info = platform::path_info(path.string(), false);
      // A file whose details cannot be read is still listed, with size 0.
      out.push_back({rel, path.string(), info && info->is_regular() ? info->size : 0});
      // At the limit the list is returned at once, in walk order and unsorted.
      if (out.size() >= kMaxWinfrStagedFiles) return out;
    }
  }
  // Different names can become the same text once invalid bytes are replaced, so the full path
  // breaks the tie and keeps the order fixed.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.relative_path != b.relative_path ? a.relative_path < b.relative_path : a.full_path < b.full_path;
  });
  return out;
}

// Modes other than MetadataFirst use the extensive search. "/a" accepts the program's prompts,
// which nobody could answer in a background process.
std::vector<std::string> winfr_arguments(const std::string& drive, const std::string& output_dir, ScanMode mode) {
  return {drive, output_dir, mode == ScanMode::MetadataFirst ? "/regular" : "/extensive", "/a"};
}

EngineCapabilities WinfrEngine::capabilities() const {
  EngineCapabilities c = tool_capabilities();
  c.filesystems = {FilesystemKind::Ntfs, FilesystemKind::Fat32, FilesystemKind::ExFat};
  c.reads_filesystem_metadata = true;
  return c;
}

// Decides from the options alone, without touching the source. The run method tests the same
// conditions again and returns them as errors.
Result<ProbeReport> WinfrEngine::probe(const BlockSource&, const ScanOptions& options, const CancelFlag&) const {
  ProbeReport r;
  if (!state_.executable) {
    r.notes.push_back("winfr_not_installed");
    return r;
  }
  r.supported = !options.staging_dir.empty() && winfr_drive_letter(options.source_os_path).has_value();
  return r;
}

uint64_t WinfrEngine::import_staged_tree(const std::string& output_dir, const BlockSource& source,
                                         const ScanOptions& options, const CandidateSink& sink) {
  uint64_t count = 0;
  const std::string description = source.description();
  for (const auto& f : list_winfr_staged_tree(output_dir)) {
    std::string lowered = f.relative_path;
    for (auto& ch : lowered) ch = static_cast<char>((ch >= 'A' && ch <= 'Z') ? ch - 'A' + 'a' : ch);
    // Leaves out the program's own log, in whichever folder and letter case it appears.
    if (lowered.ends_with("recoverylog.txt")) continue;
    size_t last = f.relative_path.find_last_of('/');
    std::string name = last == std::string::npos ? f.relative_path : f.relative_path.substr(last + 1);
    FileKind kind = kind_from_extension(name);
    if (!options.selects(kind)) continue;
    size_t first = f.relative_path.find('/');
    // Drops the first folder, which belongs to the output tree: "Recovery_1/Users/a.jpg" gives
    // "/Users/a.jpg". A file directly in the output folder keeps its whole name, as "/a.jpg".
    std::string original = "/" + (first == std::string::npos ? f.relative_path : f.relative_path.substr(first + 1));
    RecoveryCandidate c = new_adapter_candidate("winfr:" + f.relative_path, std::string(kWinfrEngineId), kind);
    c.source_target_id = description;
    c.original_name = name;
    c.original_path = original;
    c.size_estimate = f.size;
    c.staged_path = f.full_path;
    c.confidence = Confidence::Medium;
    c.confidence_reasons = {"winfr_extracted"};
    sink(std::move(c));
    ++count;
  }
  return count;
}

Result<ScanSummary> WinfrEngine::run(const BlockSource& source, const ScanOptions& options, ProgressSink& progress,
                                     const CancelFlag& cancel, const CandidateSink& sink) const {
  if (!state_.executable) return std::unexpected(DomainError(ErrorKind::EngineUnavailable, "winfr not installed"));
  auto drive = winfr_drive_letter(options.source_os_path);
  if (!drive) return std::unexpected(DomainError(ErrorKind::NotSupported, "winfr needs a drive-letter volume"));
  if (options.staging_dir.empty()) {
    return std::unexpected(DomainError(ErrorKind::NotSupported, "winfr needs a staging directory"));
  }
  const std::string out_dir = (fsys::path(options.staging_dir) / "winfr").string();
  if (auto made = platform::make_folders(out_dir); !made) {
    return fail(platform::destination_error(made.error()));
  }
  const auto start = std::chrono::steady_clock::now();
  // Reports a position of 0 each time; the calls show that the job is alive, not how far it has
  // come.
  const auto tick = [&] {
    progress.report(JobProgress{JobPhase::Metadata, std::string(kWinfrEngineId), 0, source.len(), 0, 0});
  };
  VL_TRY(auto ran, platform::run_tool_process(*state_.executable, winfr_arguments(*drive, out_dir, options.mode), out_dir,
                                              kWinfrTimeLimitSeconds, cancel, tick));
  ScanSummary s;
  s.engine_id = std::string(kWinfrEngineId);
  s.cancelled = ran.cancelled;
  if (ran.exit_code && *ran.exit_code != 0) s.warnings.push_back("winfr_exit_code_" + std::to_string(*ran.exit_code));
  // Runs after a cancellation or a failing exit code too, so files already saved still become
  // candidates.
  s.candidates_found = import_staged_tree(out_dir, source, options, sink);
  s.elapsed_ms = fs::elapsed_ms_since(start);
  return s;
}

Status WinfrEngine::validate() const {
  return std::unexpected(DomainError(ErrorKind::NotSupported, std::string(kUseIndependentValidator)));
}

EngineDescriptor WinfrEngine::describe() const {
  return tool_descriptor("Microsoft proprietary (user-installed from Microsoft Store, not redistributed)",
                         state_.executable.has_value());
}

}  // namespace vl::engine::adapters
