#include "shell/startup.h"

#include "app/bitlocker.h"
#include "app/data_dir.h"
#include "app/events.h"
#include "app/jobs.h"
#include "engine/adapters/build_registry.h"
#include "engine/registry.h"
#include "ipc/async_commands.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "platform/instance_lock.h"

namespace vl::shell {


app::AppPtr setup_app(EventEmitter emit) {
  auto data_dir = app::resolve_data_dir();
  auto registry = std::make_shared<const engine::EngineRegistry>(
      engine::adapters::build_engine_registry());
  return app::new_app(std::move(registry), std::move(data_dir), std::make_shared<ipc::WindowEventSink>(
      [emit = std::move(emit)](std::string_view name, const std::string& payload) { emit(std::string(name), payload); }));
}

std::string error_line(const DomainError& error) {
  const std::string where = describe_error_context(error);
  return where.empty() ? error.message : error.message + " (" + where + ")";
}

Result<int> acquire_instance_lock(const std::string& data_dir) {
  VL_TRY_STATUS(app::create_private_dirs(data_dir));
  const std::string path = data_dir + "/instance.lock";
  auto lock = platform::lock_instance_file(path);
  if (!lock) {
    if (lock.error().operation() == "open") {
      return fail(
          lock.error().retold(ErrorKind::DestinationInvalid, path + ": " + os_error_text(lock.error().os_code)));
    }
    return fail(ErrorKind::LimitExceeded, std::string(kProductName) + " is already running for " + data_dir);
  }
  // The caller holds the lock for as long as it keeps the descriptor open.
  return lock->release();
}

void cancel_running_jobs(const app::App& app) {
  // The executor's shutdown cancels every job not yet ended (running, paused or queued) and
  // waits for them and for the command bodies still running; jobs check their cancel flag
  // between blocks and clean up their partial outputs themselves.
  app.executor.shutdown();
  app::close_unlocked_volumes(app);
}

CommandHandler core_command_handler(app::AppPtr app) {
  auto dispatcher = std::make_shared<ipc::Dispatcher>(std::move(app));
  ipc::register_sync_commands(*dispatcher);
  ipc::register_async_commands(*dispatcher);
  return [dispatcher](std::string name, std::optional<nlohmann::json> args, std::function<void(ipc::Answer)> reply) {
    return dispatcher->dispatch_command(ipc::Invocation{std::move(name), std::move(args), std::move(reply)});
  };
}

}  // namespace vl::shell
