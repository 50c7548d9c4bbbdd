/*
 * Looks up each command in one sorted table and runs the body registered for it. The table is
 * built from the declarations, and registration and dispatch both go through find_command, so a
 * body can be stored only under a declared name of the matching kind. A synchronous body runs
 * inside dispatch_command and is answered there, while an asynchronous starter is given the whole
 * invocation. Bodies have to be registered before the first dispatch, or the call is rejected as
 * not available.
 */
#include "ipc/dispatcher.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "domain/json/error_json.h"
#include "domain/json/writer.h"
#include "ipc/commands/registry.h"

namespace vl::ipc {

namespace {

std::string app_missing_text(std::string_view command) {
  return fmt::format("state not managed for field `app` on command `{}`", command);
}

DomainError not_available() { return DomainError(ErrorKind::NotSupported, "not available"); }

std::string rejection_text(const Rejection& rejection) { return json::to_compact(rejection); }

}  // namespace

std::span<const CommandInfo> command_table() {
  // Built once, on the first call. The declarations are copied in the order they come, with no
  // sort here, so the binary search in find_command depends on declared_commands() giving them in
  // name order.
  static const std::vector<CommandInfo> table = [] {
    std::vector<CommandInfo> out;
    for (const CommandDecl& decl : declared_commands())
      out.push_back(CommandInfo{decl.name, decl.kind, decl.request, decl.app == AppUse::Needed});
    return out;
  }();
  return table;
}

const CommandInfo* find_command(std::string_view name) {
  const auto table = command_table();
  const auto it = std::lower_bound(table.begin(), table.end(), name,
                                   [](const CommandInfo& info, std::string_view n) { return info.name < n; });
  // lower_bound finds the first name not less than the one asked for, which may be a neighbour:
  // "list_target" can land on "list_targets". The equality test turns such a miss into null.
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

namespace {

void register_kind(Dispatcher& dispatcher, std::optional<CommandKind> kind) {
  for (const CommandDecl& decl : declared_commands()) {
    if (kind && decl.kind != *kind) continue;
    if (decl.sync) dispatcher.register_sync(decl.name, decl.sync);
    if (decl.async) dispatcher.register_async(decl.name, decl.async);
  }
}

}  // namespace

void register_commands(Dispatcher& dispatcher) { register_kind(dispatcher, std::nullopt); }
void register_sync_commands(Dispatcher& dispatcher) { register_kind(dispatcher, CommandKind::Sync); }
void register_async_commands(Dispatcher& dispatcher) { register_kind(dispatcher, CommandKind::Async); }

nlohmann::json map_error_code(DomainError error) { return json::domain_error_value(error); }

std::string command_not_found_text(std::string_view name) {
  std::string out;
  json::append_string(out, fmt::format("Command {} not found", name));
  return out;
}

Dispatcher::Dispatcher(app::AppPtr app) : app_(std::move(app)) {}

bool Dispatcher::register_sync(std::string_view name, SyncBody body) {
  const CommandInfo* info = find_command(name);
  if (info == nullptr || info->kind != CommandKind::Sync) return false;
  // The map keeps only a view of its key, so the key is the table's name and not the caller's,
  // whose storage may end before the dispatcher does.
  sync_[info->name] = std::move(body);
  return true;
}

bool Dispatcher::register_async(std::string_view name, AsyncStarter starter) {
  const CommandInfo* info = find_command(name);
  if (info == nullptr || info->kind != CommandKind::Async) return false;
  async_[info->name] = std::move(starter);
  return true;
}

bool Dispatcher::dispatch_command(Invocation call) const {
  const CommandInfo* info = find_command(call.name);
  if (info == nullptr) return false;
  // This refers to call and needs its reply handle, so it must not be used once call has been
  // moved into a starter.
  auto reject = [&](const Rejection& rejection) { call.reply(Answer{false, rejection_text(rejection)}); };
  if (info->needs_app && !app_) {
    reject(app_missing_text(info->name));
    return true;
  }
  if (info->kind == CommandKind::Async) {
    auto it = async_.find(info->name);
    if (it == async_.end()) {
      reject(map_error_code(not_available()));
      return true;
    }
    it->second(app_, std::move(call));
    return true;
  }
  auto it = sync_.find(info->name);
  if (it == sync_.end()) {
    reject(map_error_code(not_available()));
    return true;
  }
  // A body that throws (a library failure) still answers the call once.
  std::expected<std::string, Rejection> answer;
  try {
    answer = it->second(app_, call);
  } catch (const std::exception& e) {
    answer = std::unexpected(map_error_code(DomainError(ErrorKind::Internal, e.what())));
  }
  // The reply is sent outside the try block, so an exception from the reply handle is not taken
  // for a failed body and answered a second time.
  if (answer)
    call.reply(Answer{true, std::move(*answer)});
  else
    reject(answer.error());
  return true;
}

}  // namespace vl::ipc
