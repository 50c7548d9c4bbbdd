#pragma once

// The desktop shell: one GTK window with a WebKitGTK view showing the embedded page from the
// "vellarn:" scheme. Commands reach the dispatcher through a script message handler, events go
// to the page by script evaluation on the GTK loop, and a second launch hands over to the
// running window through GApplication's D-Bus uniqueness.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vl::shell {

inline constexpr std::string_view kPageScheme = "vellarn";
inline constexpr std::string_view kPageUri = "vellarn://app/index.html";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 820;
// Room left around the window for its frame and the desktop's panels.
inline constexpr int kWindowFrameMargin = 48;
inline constexpr int kWindowMinWidth = 960;
inline constexpr int kWindowMinHeight = 640;

// The running window, as the hooks below see it. Every call is made on the GTK thread.
class DesktopWindow {
 public:
  virtual ~DesktopWindow() = default;
  // Runs body as an async function in the page; done gets its result as JSON text, or none.
  virtual void run_script(const std::string& body, std::function<void(std::optional<std::string>)> done) = 0;
  // Writes a PNG of the visible page; done says whether it was written.
  virtual void save_snapshot(const std::string& path, std::function<void(bool)> done) = 0;
  // Closes the window; the run ends as when the user closes it.
  virtual void close() = 0;
};

// Observers for tests; the program runs without them.
struct DesktopHooks {
  std::function<void(DesktopWindow&)> page_loaded;  // after the page's first complete load
  std::function<void()> second_instance;            // after a hand-over was handled
};

// Runs the desktop program until its window is closed or SIGINT/SIGTERM arrives; the exit code.
// A second launch hands over to the running instance and returns 0 at once.
int run_desktop_shell(const std::vector<std::string>& args, DesktopHooks hooks = {});

}  // namespace vl::shell
