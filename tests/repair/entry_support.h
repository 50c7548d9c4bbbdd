// The calls of the repair entry points the tests make: on the process executor (the tests are
// the outermost level), under the given cancel flag, a fresh one that is never set by default.
#pragma once

#include "domain/error.h"
#include "platform/executor.h"
#include "repair/entry.h"

namespace vl::repair::test {

inline RepairCall repair_call(const CancelFlag& cancel = CancelFlag()) {
  return {platform::Executor::process(), cancel};
}

}  // namespace vl::repair::test
