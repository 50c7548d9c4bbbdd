#pragma once

// The asynchronous command frame: each body reads its request on the caller's thread, moves one
// core call onto the executor as a blocking task and answers the page's call from there, so the shell's loop
// never waits on disks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "domain/error.h"
#include "ipc/dispatcher.h"
#include "ipc/request.h"
#include "platform/executor.h"

namespace vl::ipc {

// Runs work as a blocking task of `executor` and hands its result to done there. work gets the
// task's cancel flag, which the executor's shutdown sets, to pass down to every loop it runs. A
// failure that escapes work becomes an Internal error "task N panicked with message \"...\"" (or
// " panicked"). Once the executor shuts down, done gets its refusal at once on the caller's thread.
void run_blocking(platform::Executor& executor, std::function<Result<std::string>(const CancelFlag& cancel)> work,
                  std::function<void(Result<std::string>)> done);

// The core call of one body, run on the App's executor with the task's cancel flag: the reply's
// JSON text or the core's error.
using PoolCall =
    std::function<Result<std::string>(const app::AppPtr& app, const RequestValues& req, const CancelFlag& cancel)>;

// The frame of one asynchronous command: reads `req` as type on the caller's thread (a failure
// answers with the reader's text), then runs call on the App's executor and answers from there
// (an error as its {code, detail} record). No type: the command reads no request and ignores
// its argument object.
AsyncStarter pool_command(std::optional<RequestType> type, PoolCall call);

// The byte views' length when the request gives none.
inline constexpr uint64_t kDefaultHexLength = 4096;

}  // namespace vl::ipc
