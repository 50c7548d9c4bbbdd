// Starting the program again with administrator rights, through the system's own elevation
// prompt (on Linux: pkexec and the session's polkit agent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.h"

namespace vl::platform {

// How long the user may take to answer the prompt before the request is withdrawn.
inline constexpr int kElevationPromptSeconds = 300;

enum class ElevationOutcome : uint8_t {
  Started,      // the new instance runs with the rights
  Declined,     // the user dismissed the prompt or was not authorised
  Unavailable,  // no prompt could be shown (no pkexec, no graphical session, no agent)
};

// The graphical session's variables the elevated program needs to open its window, as
// NAME=value texts; none when the process has no display.
std::vector<std::string> graphical_session_environment();

// The running program's own executable; nothing when the system cannot say.
std::optional<std::string> own_executable();

// Starts program with args and the given environment texts through the elevation prompt
// and waits, on the calling thread, until the prompt is answered. Started means the prompt
// was accepted and the program replaced the prompt's process.
[[nodiscard]] Result<ElevationOutcome> start_elevated(const std::string& program, const std::vector<std::string>& args,
                                                      const std::vector<std::string>& environment);

}  // namespace vl::platform
