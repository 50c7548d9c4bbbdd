// The "adapter.photorec" engine: runs PhotoRec over the source's OS path into a folder of
// its own under the staging folder, then imports what PhotoRec saved there.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/adapters/tools.h"
#include "engine/engine.h"

namespace vl::engine::adapters {

inline constexpr std::string_view kPhotorecEngineId = "adapter.photorec";
inline constexpr uint64_t kPhotorecTimeLimitSeconds = 172800;
inline constexpr size_t kMaxReportFileObjects = 1000000;
inline constexpr size_t kMaxByteRunsPerObject = 4096;
inline constexpr uint64_t kMaxReportBytes = 268435456;
inline constexpr uint64_t kPhotorecNameSectorSize = 512;

struct PhotorecAdapter {
  std::optional<std::string> executable;
  std::optional<std::string> version;
  // The version is asked of the program when first needed rather than at start-up (starting
  // the program costs tens of milliseconds that the first page answer would otherwise wait for).
  bool version_on_demand = false;
};

struct PhotorecReportEntry {
  std::string filename;
  std::vector<std::pair<uint64_t, uint64_t>> runs;  // image offset, length
  uint64_t filesize = 0;

  friend bool operator==(const PhotorecReportEntry&, const PhotorecReportEntry&) = default;
};

// Queries the version unless executable is absent.
PhotorecAdapter new_photorec_adapter(std::optional<std::string> executable);
// The installed program, its version asked on demand.
PhotorecAdapter locate_photorec();
// The version from a "/version" answer: the "Version: " line, else the first line trimmed;
// none for output without any line.
std::optional<std::string> parse_photorec_version(std::string_view output);

std::vector<PhotorecReportEntry> parse_photorec_report(std::string_view text);
std::optional<uint64_t> photorec_sector_from_name(std::string_view name);

class PhotorecEngine final : public StagedToolEngine {
 public:
  explicit PhotorecEngine(PhotorecAdapter state) : state_(std::move(state)) {}
  std::string_view id() const override { return kPhotorecEngineId; }
  std::string version() const override;
  EngineCapabilities capabilities() const override;
  [[nodiscard]]
  Result<ProbeReport> probe(const BlockSource& source, const ScanOptions& options,
                            const CancelFlag& cancel) const override;
  [[nodiscard]]
  Result<ScanSummary> run(const BlockSource& source, const ScanOptions& options, ProgressSink& progress,
                          const CancelFlag& cancel, const CandidateSink& sink) const override;
  [[nodiscard]] Status validate() const override;
  EngineDescriptor describe() const override;

  // Imports every recup_dir.N under run_dir; returns the number of candidates handed on.
  // run_name prefixes the candidate ids so that ids of different runs never collide.
  static uint64_t import_run_folder(const std::string& run_dir, const std::string& run_name,
                                    const BlockSource& source, const ScanOptions& options,
                                    const CandidateSink& sink);

 private:
  PhotorecAdapter state_;
  mutable std::once_flag version_once_;
  mutable std::optional<std::string> asked_version_;
};

}  // namespace vl::engine::adapters
