// The error number a failed call answered with, 0 when it succeeded: lets a test compare a
// Status with the errno it expects.
#pragma once

#include "domain/error.h"

namespace vl::test {

inline int code_of(const Status& status) { return status ? 0 : status.error().os_code; }

}  // namespace vl::test
