// Report builders shared by the format validators.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/common.h"

namespace vl::formats {

// For kinds checked by their signature only: Unknown when it matches, Invalid when not.
ValidationReport signature_report(uint64_t length, bool matched, std::string_view method);
// The closing rule of a walk over records: "structure_only" first, then truncation, damage
// or trailing data decide the status.
ValidationReport finish_walk_report(std::string_view method, uint64_t file_length, uint64_t walked_end, bool damaged,
                                    std::vector<std::string> issues);
// {method, ["cancelled"], Unknown}.
ValidationReport cancelled_report(std::string_view method);

}  // namespace vl::formats
