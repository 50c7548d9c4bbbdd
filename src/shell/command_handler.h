#pragma once

// What a shell needs of the command layer: one call per page command, answered through a reply
// callback now or later from any thread. Returns false when the name is not a command; the call
// is then unanswered and the shell rejects it itself.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/answer.h"

namespace vl::shell {

using CommandHandler = std::function<bool(std::string name, std::optional<nlohmann::json> args,
                                          std::function<void(ipc::Answer)> reply)>;

// Sends one event (name, JSON payload text) to the page.
using EventEmitter = std::function<void(const std::string& name, const std::string& payload)>;

}  // namespace vl::shell
