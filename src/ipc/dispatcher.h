#pragma once

// The one entry point of the page into the core: a command name, its argument object and a reply
// handle. The dispatcher knows every declared command from the start (ipc/commands/registry.h);
// a command whose body is not built answers NOT_SUPPORTED "not available" instead of staying
// silent.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "domain/error.h"
#include "ipc/answer.h"

namespace vl::ipc {

enum class CommandKind : uint8_t { Sync, Async };

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
  std::string_view request;  // request type name; empty when the command reads none
  bool needs_app = true;     // false: the command works before the core is registered
};

// The command table, built from the declarations on first use and sorted by name.
std::span<const CommandInfo> command_table();
inline size_t command_count() { return command_table().size(); }
const CommandInfo* find_command(std::string_view name);

using ReplyHandle = std::function<void(Answer)>;

struct Invocation {
  std::string name;
  std::optional<nlohmann::json> args;  // none: the call carried no argument object
  ReplyHandle reply;
};

// A synchronous body: the JSON text of the reply, or the rejection.
using Rejection = nlohmann::json;  // a VlError object or a plain string
using SyncBody = std::function<std::expected<std::string, Rejection>(const app::AppPtr& app, const Invocation& call)>;
// An asynchronous starter takes over the whole invocation and answers it later.
using AsyncStarter = std::function<void(const app::AppPtr& app, Invocation call)>;

// The error reply of a core failure: {"code": ..., "detail": ...}.
nlohmann::json map_error_code(DomainError error);

class Dispatcher {
 public:
  // app may be null until the shell registers it; commands that need it are then rejected.
  explicit Dispatcher(app::AppPtr app);

  void set_app(app::AppPtr app) { app_ = std::move(app); }
  // Replaces the body of a known command; false for a name outside the table or of the other kind.
  bool register_sync(std::string_view name, SyncBody body);
  bool register_async(std::string_view name, AsyncStarter starter);

  // True when the name is a command (the call is answered, now or by its task); false when it is
  // not: the invocation is dropped unanswered and the shell rejects it.
  bool dispatch_command(Invocation call) const;

 private:
  app::AppPtr app_;
  std::unordered_map<std::string_view, SyncBody> sync_;
  std::unordered_map<std::string_view, AsyncStarter> async_;
};

// The shell's text for a name that is not a command.
std::string command_not_found_text(std::string_view name);

// Registers the body of every built command.
void register_commands(Dispatcher& dispatcher);
// The same, for one kind at a time.
void register_sync_commands(Dispatcher& dispatcher);
void register_async_commands(Dispatcher& dispatcher);

}  // namespace vl::ipc
