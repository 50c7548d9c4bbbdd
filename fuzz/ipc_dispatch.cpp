// Arbitrary command names and argument objects through the dispatcher: every call that names a
// command is answered exactly once, with valid JSON, and nothing crashes.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "ipc/commands/registry.h"
#include "ipc/dispatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vl::ipc::Dispatcher dispatcher = [] {
    // open_path and open_link start the desktop's opener: a harmless one here.
    ::setenv("VELLARN_OPENER_PATH", "/bin/true", 1);
    vl::ipc::Dispatcher d(vl::app::new_app(nullptr, std::nullopt, std::make_shared<vl::app::NullEventSink>()));
    vl::ipc::register_sync_commands(d);
    // The asynchronous commands that only read: the ones that write files stay out.
    for (const vl::ipc::CommandDecl& decl : vl::ipc::declared_commands()) {
      for (std::string_view name : {"preview_candidate", "hex_candidate", "find_duplicates", "damaged_files",
                                    "raid_detect", "raid_define"})
        if (decl.name == name && decl.async) d.register_async(decl.name, decl.async);
    }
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
  // Commands that read candidate data answer later from the blocking pool: wait for them.
  struct Answers {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
  };
  auto answers = std::make_shared<Answers>();
  bool handled = dispatcher.dispatch_command(vl::ipc::Invocation{name, std::move(args), [answers](vl::ipc::Answer a) {
                                                                   auto back = nlohmann::json::parse(a.json, nullptr, false);
                                                                   if (back.is_discarded()) std::abort();
                                                                   std::lock_guard lock(answers->mutex);
                                                                   ++answers->count;
                                                                   answers->cv.notify_all();
                                                                 }});
  std::unique_lock lock(answers->mutex);
  if (handled) answers->cv.wait(lock, [&] { return answers->count > 0; });
  if (answers->count != (handled ? 1 : 0)) std::abort();
  return 0;
}
