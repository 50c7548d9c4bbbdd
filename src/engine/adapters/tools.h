// Finding the outside programs the system can use (PhotoRec, Windows File Recovery,
// ffprobe), the candidate skeleton both recovery-tool adapters fill, and what the two
// engines share: their candidates' bytes are the files the program saved.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/file_kind.h"
#include "domain/records.h"
#include "engine/engine.h"
#include "platform/executable_search.h"

namespace vl::engine::adapters {

// One row of the tool table: an environment variable naming the program, the file names
// tried in each folder, and folders searched after the PATH entries.
struct ToolRow {
  std::string env_var;
  std::vector<std::string> file_names;
  std::vector<std::string> extra_folders;
};

ToolRow photorec_tool_row();  // reads ProgramFiles
ToolRow winfr_tool_row();     // reads LOCALAPPDATA
ToolRow ffprobe_tool_row();

// platform::find_executable (the variable, then PATH, then the extra folders).
std::optional<std::string> locate_tool_executable(const std::string& env_var, const std::vector<std::string>& names,
                                                  const std::vector<std::string>& extra_folders);
std::optional<std::string> locate_tool(const ToolRow& row);

using platform::split_search_path;

// The candidate an adapter starts from: deleted, found by an adapter, nothing known yet.
RecoveryCandidate new_adapter_candidate(std::string candidate_id, std::string engine_id, FileKind kind);

inline constexpr size_t kStagedCopyBuffer = 1048576;

// Copies the candidate's staged file to out (the source is not read).
[[nodiscard]]
Result<uint64_t> import_staged_file(const RecoveryCandidate& candidate, ByteWriter& out, const CancelFlag& cancel);
// The same copy as a recovery: nothing is ever zero-filled.
[[nodiscard]]
Result<RecoverCopy> recover_staged_file(const RecoveryCandidate& candidate, ByteWriter& out, const CancelFlag& cancel);

// An engine around an outside recovery program that saves what it finds under the staging
// folder: track A, and previews and recoveries copy the staged file.
class StagedToolEngine : public RecoveryEngine {
 public:
  EngineTrack track() const final { return EngineTrack::A; }
  [[nodiscard]]
  Result<uint64_t> extract(const BlockSource& source, const RecoveryCandidate& candidate, ByteWriter& out,
                           const CancelFlag& cancel) const final;
  [[nodiscard]]
  Result<RecoverCopy> recover(const BlockSource& source, const RecoveryCandidate& candidate, ByteWriter& out,
                              const CancelFlag& cancel) const final;

 protected:
  // What every tool engine can do: find deleted files by signature, outside the process,
  // through the staging folder.
  static EngineCapabilities tool_capabilities();
  // The description every tool engine starts from: its id and version, track A.
  EngineDescriptor tool_descriptor(std::string license, bool available) const;
};

// Both adapter engines, PhotoRec first; each has an absent executable when not found.
std::vector<std::unique_ptr<RecoveryEngine>> find_external_tools();

// Time limit of a version query, in seconds.
inline constexpr uint64_t kVersionQuerySeconds = 10;

}  // namespace vl::engine::adapters
