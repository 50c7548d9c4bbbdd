// The interface every recovery engine implements (native metadata, native carving, the
// external-tool adapters), the records that cross it, and the structure-validator and
// media-probe hooks that copy-out calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/block_source.h"
#include "domain/engine_info.h"
#include "domain/error.h"
#include "domain/file_kind.h"
#include "domain/filesystem_kind.h"
#include "domain/records.h"
#include "domain/risk_flag.h"
#include "domain/scan.h"
#include "domain/validation.h"
#include "engine/extent_copy.h"
#include "fs/driver.h"
#include "storage/partition/partition_table.h"

namespace vl::engine {

inline constexpr std::string_view kProjectLicense = "project license";
inline constexpr std::string_view kHybridEngineId = "hybrid";
inline constexpr std::string_view kUseIndependentValidator = "use the independent validator";

using vl::RiskFlag;

// Constant facts about an engine; nothing in the system decides anything by them.
struct EngineCapabilities {
  std::vector<FilesystemKind> filesystems;
  std::vector<FileKind> file_kinds;
  bool reads_filesystem_metadata = false;
  bool finds_by_signature = false;
  bool recovers_deleted = false;
  bool native = false;
  bool runs_external_program = false;
  bool needs_staging = false;

  friend bool operator==(const EngineCapabilities&, const EngineCapabilities&) = default;
};

// What an engine can do with a source.
struct ProbeReport {
  std::vector<fs::VolumeProbe> filesystems;
  std::vector<storage::PartitionEntry> partitions;
  std::vector<RiskFlag> risk_flags;  // each at most once
  std::vector<std::string> notes;    // snake_case texts
  bool supported = false;

  friend bool operator==(const ProbeReport&, const ProbeReport&) = default;
};

// Appends flag unless it is listed already.
void add_risk_flag(ProbeReport& report, RiskFlag flag);

// The success value of an engine's recover.
struct RecoverCopy {
  uint64_t bytes_written = 0;
  uint64_t zero_filled_bytes = 0;  // written as zeros in place of unreadable or missing data

  friend bool operator==(const RecoverCopy&, const RecoverCopy&) = default;
};

// How far a probe has read: bytes done of the bytes it means to read.
using ProbeProgress = std::function<void(uint64_t done, uint64_t total)>;

class RecoveryEngine {
 public:
  virtual ~RecoveryEngine() = default;

  virtual std::string_view id() const = 0;
  virtual std::string version() const = 0;
  virtual EngineTrack track() const = 0;
  virtual EngineCapabilities capabilities() const = 0;
  [[nodiscard]]
  virtual Result<ProbeReport> probe(const BlockSource& source, const ScanOptions& options,
                                    const CancelFlag& cancel) const = 0;
  // The same, telling how far it has read (done and total bytes) where a probe reads much of the
  // source; an engine whose probe reads a few sectors tells nothing.
  [[nodiscard]]
  virtual Result<ProbeReport> probe_with_progress(const BlockSource& source, const ScanOptions& options,
                                                  const CancelFlag& cancel, const ProbeProgress& progress) const {
    (void)progress;
    return probe(source, options, cancel);
  }
  // Streams each found candidate to sink as soon as it is complete; the sink may block.
  [[nodiscard]]
  virtual Result<ScanSummary> run(const BlockSource& source, const ScanOptions& options, ProgressSink& progress,
                                  const CancelFlag& cancel, const CandidateSink& sink) const = 0;
  // The candidate's bytes for previews and byte views.
  [[nodiscard]]
  virtual Result<uint64_t> extract(const BlockSource& source, const RecoveryCandidate& candidate, ByteWriter& out,
                                   const CancelFlag& cancel) const = 0;
  // The candidate's bytes for a real recovery.
  [[nodiscard]]
  virtual Result<RecoverCopy> recover(const BlockSource& source, const RecoveryCandidate& candidate,
                                      ByteWriter& out, const CancelFlag& cancel) const = 0;
  // Engines never validate by themselves: always NotSupported with the engine's text.
  [[nodiscard]] virtual Status validate() const = 0;
  virtual EngineDescriptor describe() const = 0;
};

using EnginePtr = std::shared_ptr<const RecoveryEngine>;

// The description of a native engine: version kVersion, the project licence,
// available, track C.
EngineDescriptor native_engine_descriptor(std::string_view id, std::vector<std::string> detail);

// One verdict being formed over a file's bytes, fed piece by piece in file order.
class ValidationSession {
 public:
  virtual ~ValidationSession() = default;
  virtual void feed(std::span<const uint8_t> piece) = 0;
  // fed_bytes: how many bytes were fed in total.
  virtual ValidationReport finish(uint64_t fed_bytes) = 0;
};

// The independent structure check of recovered bytes.
class StructureValidator {
 public:
  virtual ~StructureValidator() = default;
  virtual ValidationReport validate(std::span<const uint8_t> data, FileKind kind, const CancelFlag& cancel) const = 0;
  // A streamed check of a file of file_size bytes of which at most limit leading bytes
  // are fed. The default collects those bytes and calls validate at the end; validators
  // that need less memory override it.
  virtual std::unique_ptr<ValidationSession> begin(FileKind kind, uint64_t file_size, uint64_t limit,
                                                   const CancelFlag& cancel) const;
  // False when no structure check exists for the kind, so that no verdict can ever be
  // Validated (callers then skip work that only a positive verdict could use).
  virtual bool checks_structure(FileKind) const { return true; }
};

using StructureValidatorPtr = std::shared_ptr<const StructureValidator>;

// The most bytes a structure check looks at.
inline constexpr uint64_t kMaxValidatedBytes = 0x20000000;

// The validator used until format validators are plugged in: cancelled, too large and
// empty inputs get their reports; every other input is {"independent",
// ["structure_validator_not_available"], Unknown}. Streams without holding the bytes.
StructureValidatorPtr make_default_validator();

// Checks a written media file by its path; none when it has nothing to say.
using MediaProbe =
    std::function<std::optional<ValidationReport>(const std::string& path, FileKind kind, const CancelFlag& cancel)>;

}  // namespace vl::engine
