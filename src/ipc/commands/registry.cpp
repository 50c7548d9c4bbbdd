/*
 * Collects the command declarations that the registration constants make while the program starts,
 * and hands them out as one list sorted by name. Registrations append to a shared store; the first
 * call of declared_commands sorts it in place, so every registration must be done by then. A later
 * one would land unsorted at the end and could move the elements under a span already given out.
 * The store has no lock of its own; call_once guards just the sort.
 */
#include "ipc/commands/registry.h"

#include <algorithm>
#include <mutex>

namespace vl::ipc {

namespace {

struct Declarations {
  std::vector<CommandDecl> list;
  std::vector<std::string_view> duplicates;
  bool sorted = false;
};

// Filled by the registrations during static initialisation, read after it.
Declarations& declarations() {
  // A function-local static is built on the first call, so a registration finds the store ready
  // whichever source file is initialised first.
  static Declarations d;
  return d;
}

}  // namespace

CommandRegistration::CommandRegistration(CommandDecl decl) {
  Declarations& d = declarations();
  for (const CommandDecl& known : d.list) {
    if (known.name != decl.name) continue;
    // The first declaration of a name wins. The second is dropped and only its name is kept, so
    // with two "hex_source" entries the list has one and duplicates has one.
    d.duplicates.push_back(known.name);
    return;
  }
  d.list.push_back(std::move(decl));
}

CommandDecl sync_command(std::string_view name, SyncCallNoRequest body, AppUse app) {
  CommandDecl decl{name, CommandKind::Sync, {}, {}, app, {}, {}};
  // A command without a request ignores its argument object.
  decl.sync = [body](const app::AppPtr& a, const Invocation&) { return body(a); };
  return decl;
}

CommandDecl async_command(std::string_view name, PoolCallNoRequest body) {
  CommandDecl decl{name, CommandKind::Async, {}, {}, AppUse::Needed, {}, {}};
  // nullopt takes the place of the request type, and the adapter drops the values and the cancel
  // flag because the body accepts neither.
  decl.async = pool_command(std::nullopt,
                            [body](const app::AppPtr& a, const RequestValues&, const CancelFlag&) { return body(a); });
  return decl;
}

std::span<const CommandDecl> declared_commands() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& list = declarations().list;
    std::sort(list.begin(), list.end(), [](const CommandDecl& a, const CommandDecl& b) { return a.name < b.name; });
  });
  return declarations().list;
}

std::vector<std::string_view> duplicate_declarations() { return declarations().duplicates; }

}  // namespace vl::ipc
