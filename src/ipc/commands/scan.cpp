// The starters of the long jobs that read a source: scan and imaging.

#include "app/imaging_job.h"
#include "app/scan_job.h"
#include "ipc/commands/registry.h"

namespace vl::ipc {

namespace {

// The order is part of the meaning: start_scan casts a text's index straight to ScanMode, so
// DeepSignature becomes the value 2. Reordering this list or the enumeration would start another
// mode without a compile error.
constexpr std::array<std::string_view, 3> kModes{"Recommended", "MetadataFirst", "DeepSignature"};
// Indexes are cast to app::EngineChoice in the same way; Auto must stay first because an unsent
// choice gives 0.
constexpr std::array<std::string_view, 3> kEngineChoices{"Auto", "Compatibility", "Advanced"};

struct ScanReq {
  std::string path;
  std::optional<std::string> mode;
  bool includeLive = false;
  std::vector<std::string> fileTypes;
  std::optional<std::string> engines;
  std::optional<std::string> stagingDir;
};
constexpr auto kScanRequest =
    request<ScanReq>("ScanRequest", field<&ScanReq::path>("path"),
                     field<&ScanReq::mode>("mode", Presence::Defaulted, kModes),
                     field<&ScanReq::includeLive>("includeLive", Presence::Defaulted),
                     field<&ScanReq::fileTypes>("fileTypes", Presence::Defaulted),
                     field<&ScanReq::engines>("engines", Presence::Defaulted, kEngineChoices),
                     field<&ScanReq::stagingDir>("stagingDir", Presence::Optional));

// The position of an enumeration's text; not sent is the first choice, the default.
template <size_t N>
size_t choice_index(const std::array<std::string_view, N>& choices, const std::optional<std::string>& text) {
  if (!text) return 0;
  for (size_t i = 0; i < N; ++i)
    if (choices[i] == *text) return i;
  // Reached when the text matches no choice, which then counts as the first. A match returns from
  // the loop: MetadataFirst in kModes gives 1.
  return 0;
}

// Copies the request into the core's own type, turning the two choice texts into enumeration
// values, and replies with the id of the started job, not with the result of the scan.
[[nodiscard]] Reply start_scan(const app::AppPtr& app, const ScanReq& req) {
  app::ScanRequest request;
  request.path = req.path;
  request.mode = static_cast<ScanMode>(choice_index(kModes, req.mode));
  request.includeLive = req.includeLive;
  request.fileTypes = req.fileTypes;
  request.engines = static_cast<app::EngineChoice>(choice_index(kEngineChoices, req.engines));
  request.stagingDir = req.stagingDir;
  auto id = app::start_scan_job(app, request);
  if (!id) return rejected(id.error());
  return text_reply(*id);
}

struct ImagingReq {
  std::string path;
  std::string destPath;
  bool resume = false;
};
constexpr auto kImagingRequest =
    request<ImagingReq>("ImagingRequest", field<&ImagingReq::path>("path"), field<&ImagingReq::destPath>("destPath"),
                        field<&ImagingReq::resume>("resume", Presence::Defaulted));

[[nodiscard]] Reply start_imaging(const app::AppPtr& app, const ImagingReq& req) {
  // The braces fill ImagingRequest by position: path and destPath are both strings, so a changed
  // member order would make the source the destination without a compile error.
  auto id = app::start_imaging_job(app, app::ImagingRequest{req.path, req.destPath, req.resume});
  if (!id) return rejected(id.error());
  return text_reply(*id);
}

const CommandRegistration kStartScan{sync_command("start_scan", kScanRequest, start_scan)};
const CommandRegistration kStartImaging{sync_command("start_imaging", kImagingRequest, start_imaging)};

}  // namespace

}  // namespace vl::ipc
