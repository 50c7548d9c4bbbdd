// A real scan driven only through the dispatcher, on a FAT volume made by the real tools.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "engine/registry.h"
#include "fs/fs_fixture_util.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"

namespace vl::ipc {
namespace {

struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

TEST(ScanThroughDispatcherTest, EventsEndWithOneDoneAndStatusAgrees) {
  std::string why;
  auto dir = vl::test::make_fixture("make_engine_images.sh", "engine", why);
  if (!dir) GTEST_SKIP() << why;
  auto recorded = std::make_shared<Recorded>();
  auto sink = std::make_shared<WindowEventSink>([recorded](std::string_view name, const std::string& payload) {
    std::lock_guard lock(recorded->mutex);
    recorded->events.emplace_back(std::string(name), nlohmann::json::parse(payload));
  });
  auto app = app::new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()),
                          std::nullopt, sink);
  Dispatcher dispatcher{app};
  register_sync_commands(dispatcher);
  auto call = [&](const std::string& name, nlohmann::json args) {
    Answer answer;
    dispatcher.dispatch_command(Invocation{name, std::move(args), [&](Answer a) { answer = std::move(a); }});
    return answer;
  };

  Answer started = call("start_scan", {{"req", {{"path", (*dir / "fat.img").string()}, {"includeLive", true}}}});
  ASSERT_TRUE(started.ok) << started.json;
  const std::string id = nlohmann::json::parse(started.json).get<std::string>();

  nlohmann::json status;
  for (;;) {  // the job runs on its own thread; poll as the page does
    Answer a = call("job_status", {{"req", {{"jobId", id}}}});
    ASSERT_TRUE(a.ok) << a.json;
    status = nlohmann::json::parse(a.json);
    if (status["state"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status["state"], "done");
  EXPECT_GT(status["candidates_found"].get<uint64_t>(), 0u);

  // The done event comes after the final state is stored, so it may still be on its way.
  for (;;) {
    {
      std::lock_guard lock(recorded->mutex);
      if (!recorded->events.empty() && recorded->events.back().first == "job://done") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(recorded->mutex);
  size_t done = 0;
  for (const auto& [name, payload] : recorded->events) {
    if (name == "job://progress") {
      EXPECT_EQ(payload["jobId"], id);
      EXPECT_TRUE(payload["progress"]["phase"].is_string());
    } else {
      EXPECT_EQ(name, "job://done");
      ++done;
    }
  }
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(recorded->events.back().second["job_id"], id);
  EXPECT_EQ(recorded->events.back().second["state"], "done");
}

}  // namespace
}  // namespace vl::ipc
