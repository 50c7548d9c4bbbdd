// Fake-capacity check: reads 512-byte samples of a device and looks for signs that it is
// smaller than it claims (addresses that wrap around at a power of two, a file system much
// smaller than the device, a blank or unreadable tail). Reads only; never a write test.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/block_source.h"
#include "domain/error.h"
#include "domain/json/writer.h"
#include "domain/records.h"

namespace vl::diagnostics {

inline constexpr uint64_t kCapacitySample = 512;
inline constexpr uint64_t kCapacityFirstBoundary = 1024 * 1024;
inline constexpr uint64_t kCapacityMinSpreadSamples = 8;
// The fixed seed check_source_capacity passes, so the same device is always sampled alike.
inline constexpr uint64_t kCapacityDefaultSeed = 0x5645'4C4C'4152'4E31ull;
// Caps on what a caller may ask for, so a request cannot make the check read without end.
inline constexpr uint64_t kCapacityMaxBoundarySamples = 4096;
inline constexpr uint64_t kCapacityMaxSpreadSamples = 65536;

struct CapacityCheckOptions {
  std::optional<uint64_t> declared_fs_bytes;
  uint64_t boundary_samples = 48;
  uint64_t spread_samples = 128;
  uint64_t seed = kCapacityDefaultSeed;
};

enum class CapacityVerdict : uint8_t { NoEvidenceOfFake, Suspicious, LikelyFake, Inconclusive };
// "no_evidence_of_fake", "suspicious", "likely_fake", "inconclusive"
std::string_view capacity_verdict_name(CapacityVerdict verdict);
std::optional<CapacityVerdict> parse_capacity_verdict(std::string_view name);
// "NoEvidenceOfFake", "Suspicious", "LikelyFake", "Inconclusive"
std::string_view capacity_verdict_variant(CapacityVerdict verdict);

struct SectorSample {
  enum class Kind : uint8_t { ReadError, AllZero, AllOnes, Content } kind = Kind::ReadError;
  uint64_t fingerprint = 0;  // FNV-1a 64 of the 512 bytes, for Content
  friend bool operator==(const SectorSample&, const SectorSample&) = default;
};

struct SampleCache {
  std::map<uint64_t, SectorSample> by_offset;
  uint64_t samples_read = 0;
  uint64_t read_errors = 0;
};

struct CapacityReport {
  uint64_t reported_bytes = 0;
  std::optional<uint64_t> suspected_real_bytes;
  Confidence confidence = Confidence::Unknown;
  CapacityVerdict verdict = CapacityVerdict::Inconclusive;
  std::vector<std::string> evidence;
  std::optional<uint64_t> declared_fs_bytes;
  uint64_t samples_read = 0;
  uint64_t read_errors = 0;
  std::string disclaimer = "capacity.heuristic_only_no_destructive_write_test";
  std::vector<std::string> recommendations;
  bool cancelled = false;
};

SectorSample classify_sector_sample(const BlockSource& source, SampleCache& cache, uint64_t offset);

// The size a boot sector (NTFS, exFAT, FAT) or an MBR says the volume or disk has.
std::optional<uint64_t> read_fs_size_from_boot(std::span<const uint8_t> sector);

// Never fails: read failures are samples; cancellation ends the sampling early.
CapacityReport check_capacity_heuristic(const BlockSource& source, const CapacityCheckOptions& options,
                                        const CancelFlag& cancel);

void write_capacity_report(json::Writer& w, const CapacityReport& report);

}  // namespace vl::diagnostics
