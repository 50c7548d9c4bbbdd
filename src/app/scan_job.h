#pragma once

// The scan job: every engine over one source, then a content check of what was found, which
// goes on after the scan has ended.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app.h"
#include "domain/block_source.h"
#include "domain/error.h"
#include "domain/scan.h"

namespace vl::app {

enum class EngineChoice : uint8_t { Auto = 0, Compatibility = 1, Advanced = 2 };

struct ScanRequest {
  std::string path;  // device, volume, image path or virtual-source id
  ScanMode mode = ScanMode::Recommended;
  EngineChoice engines = EngineChoice::Auto;
  std::vector<std::string> fileTypes;
  std::optional<std::string> stagingDir;
  bool includeLive = false;
};

inline constexpr uint64_t kScanMaxCandidates = 1'000'000;
inline constexpr uint64_t kScanCarveLengthLimit = 0x10000000;
inline constexpr uint32_t kScanMaxConsecutiveReadErrors = 32;
inline constexpr size_t kContentCheckMaxCandidates = 20'000;
inline constexpr size_t kContentCheckHeadBytes = 65'536;
// Candidates read and judged together: their heads are read on every core, then classified
// in one pass of the model. A batch holds at most kContentCheckBatch of them and, by their
// sizes, at most kContentCheckBatchBytes of heads (64 heads of the full 64 KiB).
inline constexpr size_t kContentCheckBatch = 256;
inline constexpr size_t kContentCheckBatchBytes = size_t{4} << 20;
inline constexpr std::string_view kContentCheckEngineId = "ai.filetype";
// The engine id of the progress of the in-order pass that completes an image's stored digests.
inline constexpr std::string_view kIntegrityCheckEngineId = "image.digest";

namespace codes {
inline constexpr std::string_view kAppDataOnSourceVolume = "app_data_on_source_volume_writes_suspended";
inline constexpr std::string_view kDeviceUnstableStop = "device_unstable_stop_recommended";
inline constexpr std::string_view kStagingRejected = "staging directory rejected by safety policy";
inline constexpr std::string_view kUnknownFileType = "unknown file type ";
}  // namespace codes

// What the content classifier says about one head of bytes, already turned into the
// verdict for one candidate.
struct ContentVerdict {
  std::string ai_type;                   // appended to confidence_reasons
  std::optional<FileKind> adopt;         // a kind to adopt as detected type
  std::optional<std::string> mismatch;   // a warning; lowers confidence to Low
};

// The seam between the scan job and the classifier. available() false: the check is skipped
// (no runtime); it is asked while the scan runs and must start nothing that runs beside it.
// prepare() makes the classifier ready to judge (its session, created on the check's first
// use, after the scan's end); false: the check cannot run after all and nothing stays
// pending. classify() nullopt: no prediction for this head.
class ContentChecker {
 public:
  virtual ~ContentChecker() = default;
  virtual bool available() = 0;
  virtual bool prepare() = 0;
  virtual std::optional<ContentVerdict> classify(FileKind detected, std::span<const uint8_t> head) = 0;
  // One verdict per head, in order; the default asks classify() for each.
  virtual std::vector<std::optional<ContentVerdict>> classify_batch(std::span<const FileKind> detected,
                                                                    std::span<const std::span<const uint8_t>> heads);
};
using ContentCheckerPtr = std::shared_ptr<ContentChecker>;

// A checker that never predicts (the check is skipped), for callers that want none.
ContentCheckerPtr default_content_checker();

// The checker the scan jobs use: the App's content classifier.
ContentCheckerPtr app_content_checker(const AppPtr& app);

// Builds the options the engines receive; fails on an unknown file-type name.
[[nodiscard]] Result<ScanOptions> scan_options_for_request(const ScanRequest& request);

// Starts a scan job; returns its id at once.
[[nodiscard]] Result<std::string> start_scan_job(const AppPtr& app, const ScanRequest& request);
[[nodiscard]]
Result<std::string> start_scan_job(const AppPtr& app, const ScanRequest& request, ContentCheckerPtr checker);

// What one content check did: candidates copied out of the store for the check, and heads read.
struct ContentCheckWork {
  uint64_t selected = 0;
  uint64_t extracted = 0;
};

// The content check over the job's candidates, start to end, on the calling thread (the
// worker runs the same steps with the scan's end between them; public for tests).
ContentCheckWork run_content_check(App& app, Job& job, const BlockSource& source, ContentChecker& checker);

}  // namespace vl::app
