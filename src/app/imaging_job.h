// The imaging job: copies a source into a raw image file with a map file beside it that
// records what was copied, what failed and what is still untried, so that a run can be
// cancelled and resumed later and unreadable areas stay known.
#pragma once

#include <string>

#include "app/app.h"
#include "domain/error.h"

namespace vl::app {

struct ImagingRequest {
  std::string path;      // the source
  std::string destPath;  // the image file as typed; ".img" is added unless it names a raw image
  bool resume = false;   // continue from the map beside the image
};

// The image file name for the last component of destPath: kept when its extension is one of
// img, raw, bin, 001, ima, dd (any case), else with ".img" appended.
std::string imaging_image_name(const std::string& last_component);

// Validates the request, creates (or, to resume, opens) the image, registers an image job and
// starts its worker; returns the job id. Refusals leave no image or map behind.
[[nodiscard]] Result<std::string> start_imaging_job(const AppPtr& app, const ImagingRequest& request);

}  // namespace vl::app
