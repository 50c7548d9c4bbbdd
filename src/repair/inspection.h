// What a file the repair entry has opened is, and how sound: the inspection (its kind's
// engine, the decoders for a media file, the structure check where there is no engine, whether
// salvage would find content, the content model's view) and identification by signature and
// content model. Nothing is written.
#pragma once

#include <string>

#include "domain/error.h"
#include "repair/entry.h"
#include "repair/input.h"
#include "repair/records.h"
#include "repair/services.h"

namespace vl::repair {

[[nodiscard]] Result<InspectReport> inspect_input(const EntryInput& in, const std::string& path,
                                                  const RepairServices& services);
[[nodiscard]] Result<IdentifyReport> identify_input(const EntryInput& in, const std::string& path,
                                                    const RepairServices& services);

}  // namespace vl::repair
