// Arbitrary command names and argument objects through the dispatcher: every call that names a
// command is answered exactly once, with valid JSON, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "ipc/dispatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vl::ipc::Dispatcher dispatcher = [] {
    vl::ipc::Dispatcher d(vl::app::new_app(nullptr, std::nullopt, std::make_shared<vl::app::NullEventSink>()));
    vl::ipc::register_sync_commands(d);
    return d;
  }();
  // Input: the command name, a line feed, then the argument object's JSON text.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t split = text.find('\n');
  std::string name(text.substr(0, split));
  std::optional<nlohmann::json> args;
  if (split != std::string_view::npos) {
    auto parsed = nlohmann::json::parse(text.substr(split + 1), nullptr, false);
    if (!parsed.is_discarded()) args = std::move(parsed);
  }
  int answers = 0;
  bool handled = dispatcher.dispatch_command(vl::ipc::Invocation{name, std::move(args), [&](vl::ipc::Answer a) {
                                                                   ++answers;
                                                                   auto back = nlohmann::json::parse(a.json, nullptr, false);
                                                                   if (back.is_discarded()) std::abort();
                                                                 }});
  if (handled != (answers == 1)) std::abort();
  return 0;
}
