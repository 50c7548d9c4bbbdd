/*
 * Locates external recovery programs and supplies what their engines share: candidate defaults,
 * descriptors and the copying of staged files. A tool row names an environment variable, file
 * names and extra folders, and the search in the platform layer turns it into an executable path.
 * Extraction and recovery through StagedToolEngine normally copy the staged file to the writer,
 * but read from the source when that file is gone and the extents account for its full size.
 */
#include "engine/adapters/tools.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "engine/adapters/photorec.h"
#include "engine/adapters/winfr.h"
#include "engine/extent_copy.h"
#include "engine/native/meta.h"
#include "platform/executable_search.h"
#include "platform/file_system.h"
#include "platform/read_file.h"
#include "platform/this_process.h"

namespace vl::engine::adapters {
namespace {

std::optional<std::string> env(const char* name) { return platform::environment_variable(name); }

}  // namespace

ToolRow photorec_tool_row() {
  ToolRow row{"VELLARN_PHOTOREC_PATH", {"photorec_win.exe", "photorec.exe", "photorec"}, {}};
  // The extra folder is added only when the environment variable is set; otherwise the search goes
  // on without it.
  if (auto pf = env("ProgramFiles")) row.extra_folders.push_back((std::filesystem::path(*pf) / "testdisk").string());
  return row;
}

ToolRow winfr_tool_row() {
  ToolRow row{"VELLARN_WINFR_PATH", {"winfr.exe"}, {}};
  if (auto la = env("LOCALAPPDATA")) {
    row.extra_folders.push_back((std::filesystem::path(*la) / "Microsoft" / "WindowsApps").string());
  }
  return row;
}

ToolRow ffprobe_tool_row() { return ToolRow{"VELLARN_FFPROBE_PATH", {"ffprobe.exe", "ffprobe"}, {}}; }

std::optional<std::string> locate_tool_executable(const std::string& env_var, const std::vector<std::string>& names,
                                                  const std::vector<std::string>& extra_folders) {
  return platform::find_executable(env_var, names, extra_folders);
}

std::optional<std::string> locate_tool(const ToolRow& row) {
  return locate_tool_executable(row.env_var, row.file_names, row.extra_folders);
}

RecoveryCandidate new_adapter_candidate(std::string candidate_id, std::string engine_id, FileKind kind) {
  RecoveryCandidate c = new_candidate(std::move(candidate_id), std::move(engine_id), kind, DiscoveryMethod::EngineAdapter);
  // These are cautious defaults, since a tool's output has not been checked at this point. Callers
  // raise what they can justify, as the PhotoRec import does with its confidence.
  c.confidence = Confidence::Unknown;
  c.integrity_status = IntegrityStatus::NotChecked;
  c.is_deleted = true;
  return c;
}

// Copies in blocks of kStagedCopyBuffer and checks for cancellation before each one. On
// cancellation or error the bytes already written stay in the writer and only the error is
// returned, so the caller has to deal with the partial output.
Result<uint64_t> import_staged_file(const RecoveryCandidate& candidate, ByteWriter& out, const CancelFlag& cancel) {
  if (!candidate.staged_path) return std::unexpected(DomainError(ErrorKind::NotSupported, "candidate has no staged file"));
  auto fd = platform::open_read_only(*candidate.staged_path);
  if (!fd) return std::unexpected(fd.error());
  std::vector<uint8_t> buf(kStagedCopyBuffer);
  uint64_t total = 0;
  Result<uint64_t> result;
  for (;;) {
    if (cancel.is_cancelled()) {
      result = std::unexpected(DomainError(ErrorKind::CancelledByUser, "operation cancelled"));
      break;
    }
    auto got = platform::read_retrying(fd->get(), buf.data(), buf.size());
    // EPIPE is treated as the end of the data, like a read of zero bytes; other read errors end
    // the copy.
    if (!got && got.error().os_code != EPIPE) {
      result = std::unexpected(std::move(got.error()));
      break;
    }
    const size_t n = got ? *got : 0;
    if (n == 0) {
      result = total;
      break;
    }
    if (auto w = out.write_all(std::span<const uint8_t>(buf.data(), n)); !w) {
      // Write errors are given their own kind so that a failing destination can be told from an
      // unreadable staged file.
      result = std::unexpected(DomainError(ErrorKind::DestinationInvalid, std::move(w.error().message)));
      break;
    }
    total += n;
  }
  return result;
}

Result<RecoverCopy> recover_staged_file(const RecoveryCandidate& candidate, ByteWriter& out, const CancelFlag& cancel) {
  VL_TRY(auto n, import_staged_file(candidate, out, cancel));
  return RecoverCopy{n, 0};
}

namespace {

// The staged copy is gone (its folder was cleaned, or the session outlived it) while the extents
// the tool reported account for every byte of the file: the file can be read from the source
// where it lies. Extents that do not add up to the file's size are only evidence of where it
// lay (the tool may have joined pieces), and such a candidate fails as before.
bool read_from_source_instead(const RecoveryCandidate& candidate) {
  if (!candidate.staged_path || platform::path_exists(*candidate.staged_path)) return false;
  if (candidate.size_estimate == 0 || candidate.source_extents.empty()) return false;
  uint64_t covered = 0;
  for (const auto& e : candidate.source_extents) {
    // A sum that wrapped round could match the size by chance, so overflow counts as not covered.
    if (__builtin_add_overflow(covered, e.length, &covered)) return false;
  }
  // Extents of 4096 and 904 bytes cover a 5000-byte file exactly. If one was shortened at the end
  // of the source, the sum falls short and the staged path is tried, which then reports the
  // failure to open it.
  return covered == candidate.size_estimate;
}

}  // namespace

Result<uint64_t> StagedToolEngine::extract(const BlockSource& source, const RecoveryCandidate& candidate,
                                           ByteWriter& out, const CancelFlag& cancel) const {
  // The choice is made anew on each call, so a candidate can switch to the source once its staged
  // copy disappears. recover() applies the same test.
  if (read_from_source_instead(candidate)) return copy_extents_to_writer(source, candidate, out, cancel);
  return import_staged_file(candidate, out, cancel);
}

Result<RecoverCopy> StagedToolEngine::recover(const BlockSource& source, const RecoveryCandidate& candidate,
                                              ByteWriter& out, const CancelFlag& cancel) const {
  if (read_from_source_instead(candidate)) return native::copy_within_source(source, candidate, out, cancel, false);
  return recover_staged_file(candidate, out, cancel);
}

EngineCapabilities StagedToolEngine::tool_capabilities() {
  EngineCapabilities c;
  c.finds_by_signature = true;
  c.recovers_deleted = true;
  c.native = false;
  c.runs_external_program = true;
  c.needs_staging = true;
  return c;
}

EngineDescriptor StagedToolEngine::tool_descriptor(std::string license, bool available) const {
  EngineDescriptor d;
  d.engine_id = std::string(id());
  // id() and version() are virtual, so the derived engine supplies them; version() may start the
  // external program.
  d.version = version();
  d.license = std::move(license);
  d.available = available;
  d.track = EngineTrack::A;
  return d;
}

std::vector<std::unique_ptr<RecoveryEngine>> find_external_tools() {
  std::vector<std::unique_ptr<RecoveryEngine>> out;
  // Engines are created even when no executable was found, so that they can still be described as
  // unavailable. The order here is the order in which the registry receives them.
  out.push_back(std::make_unique<PhotorecEngine>(locate_photorec()));
  out.push_back(std::make_unique<WinfrEngine>(locate_winfr()));
  return out;
}

}  // namespace vl::engine::adapters
