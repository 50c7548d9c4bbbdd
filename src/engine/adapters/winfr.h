// The "adapter.winfr" engine around Windows File Recovery. The program does not exist on
// Linux: discovery finds nothing and the engine describes itself unavailable, but its
// argument building and the import of its output folder are complete.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/adapters/tools.h"
#include "engine/engine.h"

namespace vl::engine::adapters {

inline constexpr std::string_view kWinfrEngineId = "adapter.winfr";
inline constexpr uint64_t kWinfrTimeLimitSeconds = 172800;
inline constexpr size_t kMaxWinfrStagedFiles = 2000000;
inline constexpr int kMaxWinfrDepth = 64;

struct WinfrAdapter {
  std::optional<std::string> executable;
};

struct WinfrStagedFile {
  std::string relative_path;  // '/' separated, lossy UTF-8
  std::string full_path;
  uint64_t size = 0;
};

WinfrAdapter locate_winfr();
// "C:" from "\\.\c:", "C:", "c:\"; none for anything else.
std::optional<std::string> winfr_drive_letter(std::string_view os_path);
// Files below output_dir (links never followed), sorted by relative path.
std::vector<WinfrStagedFile> list_winfr_staged_tree(const std::string& output_dir);
// The program's arguments for a drive letter, output folder and scan mode.
std::vector<std::string> winfr_arguments(const std::string& drive, const std::string& output_dir, ScanMode mode);

class WinfrEngine final : public StagedToolEngine {
 public:
  explicit WinfrEngine(WinfrAdapter state) : state_(std::move(state)) {}
  std::string_view id() const override { return kWinfrEngineId; }
  std::string version() const override { return state_.executable ? "installed" : "not-installed"; }
  EngineCapabilities capabilities() const override;
  [[nodiscard]]
  Result<ProbeReport> probe(const BlockSource& source, const ScanOptions& options,
                            const CancelFlag& cancel) const override;
  [[nodiscard]]
  Result<ScanSummary> run(const BlockSource& source, const ScanOptions& options, ProgressSink& progress,
                          const CancelFlag& cancel, const CandidateSink& sink) const override;
  [[nodiscard]] Status validate() const override;
  EngineDescriptor describe() const override;

  // Turns the staged files into candidates; returns how many were handed on.
  static uint64_t import_staged_tree(const std::string& output_dir, const BlockSource& source,
                                     const ScanOptions& options, const CandidateSink& sink);

 private:
  WinfrAdapter state_;
};

}  // namespace vl::engine::adapters
