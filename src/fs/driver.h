// The interface every file-system driver implements: recognise a volume at a byte offset
// of a source (probe) and list its existing and deleted files as recovery candidates (scan).
//
// Drivers are stateless. They read only through read_exact_at, len and description of the
// source, start no threads, take no locks and never write. Candidates leave a driver one at
// a time through the CandidateSink, before scan returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/block_source.h"
#include "domain/error.h"
#include "domain/json/writer.h"
#include "domain/records.h"
#include "domain/scan.h"
#include "fs/filesystem_kind.h"

namespace vl::fs {

// What a probe found.
struct VolumeProbe {
  std::optional<std::string> volume_label;  // absent when none or unreadable
  // NTFS: 16 upper-case hex digits; FAT and exFAT: "XXXX-XXXX".
  std::optional<std::string> serial;
  FilesystemKind kind = FilesystemKind::Unknown;
  uint64_t partition_offset = 0;  // the probed offset
  uint64_t total_bytes = 0;       // as the boot record states it; all ones on overflow
  uint32_t cluster_size = 0;

  friend bool operator==(const VolumeProbe&, const VolumeProbe&) = default;
};

// {"kind", "partition_offset", "total_bytes", "cluster_size", "volume_label", "serial"}:
// kind as its variant name ({"Other": text} for Other), absent texts as null.
void write_volume_probe(json::Writer& w, const VolumeProbe& probe);
// The kind's variant name, or {"Other": text}.
void write_filesystem_kind(json::Writer& w, const FilesystemKind& kind);

enum class ProbeStatus : uint8_t {
  Found,              // the driver recognised its file system at the offset
  NotThisFilesystem,  // other bytes, or a source too short for the first structure
  Failed,             // a read failed before the driver could decide
};

class ProbeOutcome {
 public:
  static ProbeOutcome found(VolumeProbe volume) {
    ProbeOutcome o(ProbeStatus::Found);
    o.volume_ = std::move(volume);
    return o;
  }
  static ProbeOutcome not_this_filesystem() { return ProbeOutcome(ProbeStatus::NotThisFilesystem); }
  static ProbeOutcome failed(DomainError error) {
    ProbeOutcome o(ProbeStatus::Failed);
    o.error_ = std::move(error);
    return o;
  }

  ProbeStatus status() const { return status_; }
  bool is_found() const { return status_ == ProbeStatus::Found; }
  // Only for Found.
  const VolumeProbe& volume() const { return *volume_; }
  // Only for Failed.
  const DomainError& error() const { return *error_; }

 private:
  explicit ProbeOutcome(ProbeStatus s) : status_(s) {}
  ProbeStatus status_;
  std::optional<VolumeProbe> volume_;
  std::optional<DomainError> error_;
};

// Where a volume lies on the source. The length is known when a partition table entry or
// a gap between partitions gives it; without it a volume reaches at most to the end of the
// source. Drivers use it to find structures kept at a volume's end (the NTFS backup boot
// sector) before they fall back to searching near the end of the source.
struct VolumeRange {
  uint64_t offset = 0;
  std::optional<uint64_t> length;

  friend bool operator==(const VolumeRange&, const VolumeRange&) = default;
};

// A volume a driver recovered where its probe recognised nothing (a damaged first structure).
struct RecoveredVolume {
  VolumeProbe volume;
  std::optional<uint64_t> length;  // the volume's extent when the recovery shows it
};

// A driver's search for damaged volumes of one source. One search serves every range of the
// source, so that overlapping ranges cost their bytes once.
class DamagedVolumeSearch {
 public:
  virtual ~DamagedVolumeSearch() = default;
  // The volume starting at range.offset, if the driver can recover one there.
  virtual std::optional<RecoveredVolume> find(const VolumeRange& range) = 0;
};

// How far a search over the source has come, in bytes.
using SearchProgress = std::function<void(uint64_t done, uint64_t total)>;

// What a driver's rebuild of a volume without any boot record returned.
struct RebuiltVolumeScan {
  FilesystemKind kind = FilesystemKind::Unknown;
  Result<ScanSummary> summary;
};

class FileSystemDriver {
 public:
  virtual ~FileSystemDriver() = default;

  // The driver's short name ("ntfs", "exfat", "fat", ...), a static text.
  virtual std::string_view name() const = 0;

  // Reads the volume's first structure at offset (and what the label needs). Never scans,
  // never reports progress, never looks at a cancel flag.
  virtual ProbeOutcome probe(const BlockSource& source, uint64_t offset) const = 0;

  // Lists the volume at volume.offset; called only after probe answered Found there (or, for
  // NTFS, where its own fallbacks may still find the volume). Returns the driver's summary:
  // engine_id = its engine tag, candidates_found = candidates handed to the sink,
  // bytes_scanned and read_errors its own counts, elapsed_ms from entry to return (monotonic
  // clock), cancelled when it stopped for the flag (a summary, not an error),
  // unstable_device when consecutive read failures exceeded
  // options.max_consecutive_read_errors, and warnings kept by push_warning_capped (or unique
  // by construction). The sink is called on the calling thread only.
  [[nodiscard]]
  virtual Result<ScanSummary> scan(const BlockSource& source, const VolumeRange& volume,
                                   const ScanOptions& options, ProgressSink& progress,
                                   const CancelFlag& cancel, const CandidateSink& sink) const = 0;

  // The damaged-volume recovery the driver offers, tried where no driver's probe recognised
  // a volume; none by default.
  virtual std::unique_ptr<DamagedVolumeSearch> search_damaged_volumes(const BlockSource& /*source*/,
                                                                      const CancelFlag& /*cancel*/,
                                                                      SearchProgress /*progress*/) const {
    return nullptr;
  }

  // Lists a volume of the driver's file system whose every boot record is lost, somewhere in
  // [offset, offset + length); candidates carry the driver's own mark of the rebuild. Absent
  // when the driver offers no such rebuild.
  virtual std::optional<RebuiltVolumeScan> scan_without_boot_record(const BlockSource& /*source*/,
                                                                    uint64_t /*offset*/, uint64_t /*length*/,
                                                                    const ScanOptions& /*options*/,
                                                                    ProgressSink& /*progress*/,
                                                                    const CancelFlag& /*cancel*/,
                                                                    const CandidateSink& /*sink*/) const {
    return std::nullopt;
  }
};

using FileSystemDriverPtr = std::unique_ptr<const FileSystemDriver>;

// A scan keeps at most this many distinct warnings.
inline constexpr size_t kMaxScanWarnings = 256;

// The warning rule: nothing changes when an equal text is already listed; otherwise a list
// of kMaxScanWarnings or more entries drops the code silently; otherwise it is appended.
void push_warning_capped(std::vector<std::string>& warnings, std::string_view code);

// Appends code unless an equal text is already listed (no cap): for drivers whose warnings
// are few and distinct by construction.
void push_warning_unique(std::vector<std::string>& warnings, std::string_view code);

// Milliseconds since start on the monotonic clock (0 if the clock went backwards).
uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start);

// Bytes from offset to the end of the source (0 when offset lies at or beyond the end).
inline uint64_t bytes_to_end(const BlockSource& source, uint64_t offset) {
  const uint64_t len = source.len();
  return offset < len ? len - offset : 0;
}

}  // namespace vl::fs
