#pragma once

// The asynchronous command frame: each body reads its request on the caller's thread, moves one
// core call onto a blocking pool and answers the page's call from there, so the shell's loop
// never waits on disks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "domain/error.h"
#include "ipc/dispatcher.h"
#include "ipc/request.h"

namespace vl::ipc {

// Threads started on demand, at most kMaxThreads; idle threads end after a while.
class BlockingPool {
 public:
  static constexpr size_t kMaxThreads = 512;
  static BlockingPool& shared();
  void submit(std::function<void()> task);
};

// Runs work on the blocking pool and hands its result to done there. A failure that escapes
// work becomes an Internal error "task N panicked with message \"...\"" (or " panicked").
void run_blocking(std::function<Result<std::string>()> work, std::function<void(Result<std::string>)> done);

// The core call of one body, run on the pool: the reply's JSON text or the core's error.
using PoolCall = std::function<Result<std::string>(const app::AppPtr& app, const RequestValues& req)>;

// The frame of one asynchronous command: reads `req` as type on the caller's thread (a failure
// answers with the reader's text), then runs call on the blocking pool and answers from there
// (an error as its {code, detail} record). No type: the command reads no request and ignores
// its argument object.
AsyncStarter pool_command(std::optional<RequestType> type, PoolCall call);

// The byte views' length when the request gives none.
inline constexpr uint64_t kDefaultHexLength = 4096;

}  // namespace vl::ipc
