// The desktop shell on a virtual display: the window shows the embedded page, a command answers
// through the script message handler, a snapshot is written, and a second launch of the real
// program hands over to this window and ends with 0.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/desktop_shell.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// Tries the PATH entries from left to right, and the first one holding an executable of that name
// wins. With "/usr/bin:/bin" the first pass takes 0 to 8, the second 9 to 13, and `at` becomes 14,
// past the size of 13, which ends the loop. An empty entry yields the bare name, so it is looked
// up in the current directory.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return std::nullopt;
}

// A helper process that reports one line (a display number, a bus address) on a pipe.
struct Helper {
  // Stays -1 until a fork succeeds, so the destructor has nothing to signal when start() failed
  // early.
  pid_t pid = -1;
  std::string line;

  // "{fd}" inside an argument is replaced by the pipe's write end.
  bool start(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    // Must happen before the fork, so that the child's copy of the arguments names the descriptor.
    // The number holds in the child because fork and execv both keep the write end open: with 7,
    // "--print-address={fd}" becomes "--print-address=7".
    for (auto& a : argv)
      if (auto at = a.find("{fd}"); at != std::string::npos) a.replace(at, 4, std::to_string(fds[1]));
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      // execv wants a null-terminated array of mutable pointers; these point into argv's own
      // strings, which must stay unchanged until the call.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied
      // from the test process; the parent then reads end of file and start() returns false.
      _exit(127);
    }
    // The parent's copy of the write end has to go, or fgets would wait forever on a helper that
    // died without writing its line.
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    char buf[1024];
    const bool got = in != nullptr && fgets(buf, sizeof buf, in) != nullptr;
    if (in != nullptr) fclose(in);
    if (!got) return false;
    line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return !line.empty();
  }

  // Ends the helper and reaps it. The check on pid matters: kill with -1 would signal every
  // process this user may signal.
  ~Helper() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Filled in by the callbacks while the loop runs and checked after it has returned. The defaults
// are failing values, so a step that never ran shows up in the expectations.
struct Observed {
  std::optional<std::string> page_state;
  std::optional<std::string> app_info;
  std::optional<std::string> scan_done;
  bool snapshot = false;
  int second_exit = -1;
  int handovers = 0;
  bool timed_out = false;
};

TEST(DesktopShell, PageCommandsSnapshotAndHandOver) {
  Helper display;
  const auto xvfb = find_program("Xvfb");
  if (!xvfb || !display.start({*xvfb, "-displayfd", "{fd}", "-screen", "0", "1400x900x24", "-nolisten", "tcp"}))
    GTEST_SKIP() << "no virtual display server could be started";
  Helper bus;
  const auto daemon = find_program("dbus-daemon");
  ASSERT_TRUE(daemon.has_value()) << "dbus-daemon is needed for the single-instance hand-over";
  ASSERT_TRUE(bus.start({*daemon, "--session", "--nofork", "--print-address={fd}"}));

  const fs::path home = fs::temp_directory_path() / ("vl-desktop-" + std::to_string(getpid()));
  fs::create_directories(home);
  const fs::path image = home / "card.img";
  ASSERT_TRUE(vl::test::run_quiet("mkfs.fat -C " + image.string() + " 2048 >/dev/null"));
  setenv("DISPLAY", (":" + display.line).c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.line.c_str(), 1);
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  const fs::path shot_dir = fs::path(VL_BINARY_DIR) / "test-output";
  fs::create_directories(shot_dir);
  const std::string shot = (shot_dir / "desktop-shell.png").string();
  fs::remove(shot);

  Observed seen;
  vl::shell::DesktopHooks hooks;
  vl::shell::DesktopWindow* window = nullptr;
  hooks.second_instance = [&] { ++seen.handovers; };
  // The steps run one after the other on the GTK loop, each started by the previous one's answer.
  std::function<void()> ask_app_info, scan_with_events, snapshot, launch_again;
  hooks.page_loaded = [&](vl::shell::DesktopWindow& w) {
    window = &w;
    // A bounded wait inside the page until its start-up code has run.
    w.run_script(R"JS(
      for (let i = 0; i < 300 && document.getElementById('app').hasAttribute('data-booting'); i++)
        await new Promise((r) => setTimeout(r, 100));
      return { title: document.title, api: typeof __VL_SHELL__, booted: !document.getElementById('app').hasAttribute('data-booting'),
               brand: document.querySelector('.brand-name') ? document.querySelector('.brand-name').textContent : null,
               origin: location.origin };
    )JS",
                 [&](std::optional<std::string> state) {
                   seen.page_state = state;
                   ask_app_info();
                 });
  };
  ask_app_info = [&] {
    window->run_script("return await __VL_SHELL__.core.invoke('app_info');", [&](std::optional<std::string> info) {
      seen.app_info = info;
      scan_with_events();
    });
  };
  // A job's events reach the page's listeners by script evaluation.
  scan_with_events = [&] {
    const std::string scan = R"JS(
      let done;
      const ended = new Promise((resolve) => { done = resolve; });
      await __VL_SHELL__.event.listen('job://done', (e) => done(e.payload));
      const id = await __VL_SHELL__.core.invoke('start_scan', { req: { path: )JS" +
                             nlohmann::json(image.string()).dump() + R"JS( } });
      return { id, payload: await ended };
    )JS";
    window->run_script(scan, [&](std::optional<std::string> done) {
      seen.scan_done = done;
      snapshot();
    });
  };
  snapshot = [&] {
    window->save_snapshot(shot, [&](bool written) {
      seen.snapshot = written;
      launch_again();
    });
  };
  // The real program started again hands over to this window and ends; then this run ends by
  // SIGTERM, as a session's logout would end it.
  launch_again = [&] {
    const std::string exe = std::string(VL_BINARY_DIR) + "/bin/vellarn";
    gchar* argv[] = {const_cast<gchar*>(exe.c_str()), nullptr};
    GPid child = 0;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child, nullptr)) {
      window->close();
      return;
    }
    g_child_watch_add(
        child,
        [](GPid, gint status, gpointer data) {
          static_cast<Observed*>(data)->second_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
          kill(getpid(), SIGTERM);
        },
        &seen);
  };
  // A stuck page must not hang the suite.
  std::pair<Observed*, vl::shell::DesktopWindow**> guard_data(&seen, &window);
  const guint guard = g_timeout_add_seconds(
      180,
      [](gpointer data) -> gboolean {
        auto* ctx = static_cast<std::pair<Observed*, vl::shell::DesktopWindow**>*>(data);
        ctx->first->timed_out = true;
        if (*ctx->second != nullptr) (*ctx->second)->close();
        return G_SOURCE_REMOVE;
      },
      &guard_data);

  const int status = vl::shell::run_desktop_shell({"vellarn"}, hooks);
  if (!seen.timed_out) g_source_remove(guard);

  EXPECT_EQ(status, 0);
  EXPECT_FALSE(seen.timed_out);
  ASSERT_TRUE(seen.page_state.has_value());
  const auto state = nlohmann::json::parse(*seen.page_state);
  // The page names its current screen before the product's name.
  EXPECT_TRUE(state["title"].get<std::string>().ends_with("Vellarn Tarnwick")) << *seen.page_state;
  EXPECT_EQ(state["api"], "object");
  EXPECT_EQ(state["booted"], true) << *seen.page_state;
  EXPECT_EQ(state["origin"], "vellarn://app");
  ASSERT_TRUE(seen.app_info.has_value());
  const auto info = nlohmann::json::parse(*seen.app_info);
  EXPECT_TRUE(info.is_object()) << *seen.app_info;
  EXPECT_TRUE(info.contains("version")) << *seen.app_info;
  ASSERT_TRUE(seen.scan_done.has_value());
  const auto scan = nlohmann::json::parse(*seen.scan_done);
  EXPECT_EQ(scan["payload"]["job_id"], scan["id"]) << *seen.scan_done;
  EXPECT_EQ(scan["payload"]["state"], "done") << *seen.scan_done;
  EXPECT_TRUE(seen.snapshot);
  EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 1000);
  EXPECT_EQ(seen.second_exit, 0);
  EXPECT_EQ(seen.handovers, 1);
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
