// The application's data directory: $XDG_DATA_HOME (or ~/.local/share) joined with the
// application identifier.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/error.h"

namespace vl::app {

inline constexpr std::string_view kAppIdentifier = "com.brellocksoftgroup.vellarn";

// Reads one environment variable; absent when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_environment();

// $XDG_DATA_HOME/<id> when XDG_DATA_HOME is an absolute path, else $HOME/.local/share/<id>;
// absent when neither gives an absolute path. Nothing is created or inspected.
std::optional<std::string> resolve_data_dir(const EnvLookup& env = process_environment());

// Creates folder and its missing parents, each new one with mode 0700 (only the user may
// read what the core keeps there). An existing folder is left as it is.
// DestinationInvalid with the operating system's text on failure.
[[nodiscard]] Status create_private_dirs(const std::string& folder);

}  // namespace vl::app
