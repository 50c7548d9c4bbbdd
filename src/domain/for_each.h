// How a caller hands a piece of work its threads: a function that runs body(0) to
// body(count - 1), in any order and on any threads (the caller's executor), and returns when
// all have. An empty one means one after another on the calling thread.
#pragma once

#include <cstddef>
#include <functional>

namespace vl {

using ForEachIndex = std::function<void(size_t count, const std::function<void(size_t)>& body)>;

}  // namespace vl
