// The read-only media tests started from the application core: the surface scan job (read
// latency and errors of every sampled block, ending with drive advice), the capacity check
// (signs of counterfeit media), and the drive advice asked for by the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/app.h"
#include "diagnostics/advice.h"
#include "diagnostics/capacity.h"
#include "diagnostics/surface.h"
#include "domain/error.h"

namespace vl::app {

struct SurfaceRequest {
  std::string path;
  std::optional<uint64_t> maxSeconds;
  diagnostics::MediaKind media = diagnostics::MediaKind::Unknown;
  std::optional<uint64_t> blockSize;
  std::optional<uint64_t> stride;
};

inline constexpr std::string_view kSurfaceBlockSizeRefusal = "block size must be 512 B..16 MiB, multiple of 512";
inline constexpr std::string_view kSurfaceAbortWarning = "surface_abort_recommended_image_first";

// The scan options of a request, or the block-size refusal (InvalidData).
[[nodiscard]] Result<diagnostics::SurfaceScanOptions> surface_scan_options(const SurfaceRequest& request);

// Resolves and opens the source (a block device for direct reads, so the page cache hides
// nothing), registers a surface job and starts its worker; returns the job id.
[[nodiscard]] Result<std::string> start_surface_scan_job(const AppPtr& app, const SurfaceRequest& request);

// The capacity check of a source, with the fixed sampling seed.
[[nodiscard]] Result<diagnostics::CapacityReport> check_source_capacity(const App& app, const std::string& path,
                                                                        const CancelFlag& cancel);

// The back end of maintenance_advice: the request as read (with an optional path whose pending
// recovery is ORed into its own flag) turned into the advice list.
[[nodiscard]] std::vector<AdviceItem> maintenance_advice_core(const App& app, diagnostics::AdviceRequest request,
                                                              const std::optional<std::string>& path);

}  // namespace vl::app
