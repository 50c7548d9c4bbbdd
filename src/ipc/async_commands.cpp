#include "ipc/async_commands.h"

#include <atomic>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "domain/json/writer.h"
#include "ipc/command_support.h"
#include "ipc/request.h"
#include "platform/memory.h"

namespace vl::ipc {

namespace {

std::atomic<uint64_t> g_task_number{0};

}  // namespace

void run_blocking(platform::Executor& executor, std::function<Result<std::string>(const CancelFlag& cancel)> work,
                  std::function<void(Result<std::string>)> done) {
  const uint64_t number = ++g_task_number;
  // Shared with the task, so that a refused task can still answer.
  auto answer = std::make_shared<std::function<void(Result<std::string>)>>(std::move(done));
  // The body's cancel flag, which the executor's shutdown sets.
  const CancelFlag cancel;
  auto spawned = executor.spawn(
      "vl-command",
      [number, work = std::move(work), answer, cancel] {
        auto& answer_with = *answer;
        Result<std::string> result = fail(ErrorKind::Internal, "task " + std::to_string(number) + " panicked");
        try {
          result = work(cancel);
        } catch (const std::exception& e) {
          // The message as a quoted literal, so quotes and control characters inside it stay visible.
          std::string quoted;
          json::append_string(quoted, e.what());
          result = fail(ErrorKind::Internal, fmt::format("task {} panicked with message {}", number, quoted));
        } catch (...) {}
        answer_with(std::move(result));
        // What the body built and freed stays in this thread's heap unless given back.
        platform::return_free_memory();
      },
      [cancel] { cancel.cancel(); });
  if (!spawned) (*answer)(fail(spawned.error()));
}

AsyncStarter pool_command(std::optional<RequestType> type, PoolCall call) {
  return [type, call = std::move(call)](const app::AppPtr& app, Invocation invocation) {
    RequestValues values;
    if (type) {
      auto req = read_call(invocation, *type);
      if (!req) {
        invocation.reply(Answer{false, json::to_compact(req.error())});
        return;
      }
      values = std::move(*req);
    }
    run_blocking(
        app->executor,
        [app, call, values = std::move(values)](const CancelFlag& cancel) { return call(app, values, cancel); },
        [reply = std::move(invocation.reply)](Result<std::string> result) {
          if (result) {
            reply(Answer{true, std::move(*result)});
          } else {
            reply(Answer{false, json::to_compact(map_error_code(result.error()))});
          }
        });
  };
}

}  // namespace vl::ipc
