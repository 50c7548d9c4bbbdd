// The product's version text: what the app reports, what the native engines and the
// registry's own entry carry, and what reports and the job history record.
#pragma once

#include <string_view>

namespace vl {

inline constexpr std::string_view kVersion = "1.0.13";

}  // namespace vl
