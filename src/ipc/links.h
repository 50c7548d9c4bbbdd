#pragma once

// The outside links the page may open, by key. The addresses are configuration of the
// build (the product's site and the support address are the build settings of
// reporting/contact.h); the keys are what the page sends.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "reporting/contact.h"

namespace vl::ipc {

inline constexpr std::array<std::string_view, 6> kLinkKeys{"website", "company", "email",
                                                           "windows-media", "photorec", "winfr"};

// The address of a key, matched exactly; none for anything else (an address included).
inline std::optional<std::string> link_target(std::string_view key) {
  if (key == "website") return std::string(reporting::product_web_address());
  if (key == "email") return "mailto:" + std::string(reporting::support_email());
  if (key == "company") return std::string("https://www.vellarn.example/company");
  if (key == "windows-media") return std::string("https://www.microsoft.com/software-download/");
  if (key == "photorec") return std::string("https://www.cgsecurity.org/wiki/TestDisk_Download");
  if (key == "winfr") return std::string("https://apps.microsoft.com/detail/9N26S50LN705");
  return std::nullopt;
}

}  // namespace vl::ipc
