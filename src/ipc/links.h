#pragma once

// The outside links the page may open, by key. The addresses are configuration of the
// build; the keys are what the page sends.

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace vl::ipc {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kLinks{{
    {"website", "https://www.vellarn.example/"},
    {"company", "https://www.vellarn.example/company"},
    {"email", "mailto:support@vellarn.example"},
    {"windows-media", "https://www.microsoft.com/software-download/"},
    {"photorec", "https://www.cgsecurity.org/wiki/TestDisk_Download"},
    {"winfr", "https://apps.microsoft.com/detail/9N26S50LN705"},
}};

// The address of a key, matched exactly; none for anything else (an address included).
inline std::optional<std::string_view> link_target(std::string_view key) {
  for (const auto& [k, target] : kLinks)
    if (k == key) return target;
  return std::nullopt;
}

}  // namespace vl::ipc
