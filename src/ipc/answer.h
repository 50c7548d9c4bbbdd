// The answer of one page command, as the command layer gives it and the shells pass it on.
#pragma once

#include <string>

namespace vl::ipc {

// The JSON text of the resolved value, or of the rejection.
struct Answer {
  bool ok = false;
  std::string json;
};

}  // namespace vl::ipc
