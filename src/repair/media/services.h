// Registers the media repair engines and the media reference rebuilds with the repair entry.
#pragma once

#include "repair/services.h"

namespace vl::repair::media {

void add_media_services(RepairServices& services);

}  // namespace vl::repair::media
