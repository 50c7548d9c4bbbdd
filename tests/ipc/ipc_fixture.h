// A dispatcher over a fresh App whose events are recorded, for the command tests.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/jobs.h"
#include "ipc/async_commands.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"

namespace vl::ipc {

struct Events {
  std::vector<std::pair<std::string, std::string>> sent;
};

struct Fixture {
  std::shared_ptr<Events> events = std::make_shared<Events>();
  app::AppPtr app;
  Dispatcher dispatcher{nullptr};

  explicit Fixture(engine::EngineRegistryPtr engines = nullptr)
      : app(app::new_app(std::move(engines), std::nullopt,
                         std::make_shared<WindowEventSink>([e = events](std::string_view name, const std::string& payload) {
                           e->sent.emplace_back(std::string(name), payload);
                         }))) {
    dispatcher.set_app(app);
    register_commands(dispatcher);
  }

  // Calls a command answered later from the blocking pool and waits for its answer.
  Answer call_and_wait(const std::string& name, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(dispatcher.dispatch_command(Invocation{name, std::move(args), [promise](Answer a) { promise->set_value(std::move(a)); }}));
    return answer.get();
  }

  // Calls one command; the answer, or none when the dispatcher did not handle the name.
  std::optional<Answer> call(const std::string& name, std::optional<nlohmann::json> args) {
    std::optional<Answer> answer;
    int answers = 0;
    bool handled = dispatcher.dispatch_command(Invocation{name, std::move(args), [&](Answer a) {
                                                           answer = std::move(a);
                                                           ++answers;
                                                         }});
    EXPECT_EQ(handled, answers == 1) << name;
    EXPECT_LE(answers, 1) << name;
    return answer;
  }
  std::optional<Answer> call(const std::string& name, const char* args) { return call(name, nlohmann::json::parse(args)); }

  std::string add_job(app::JobKind kind) {
    std::string id = app::next_job_id(*app, "job");
    app::register_job(*app, app::new_job(id, kind, "/dev/null", std::nullopt));
    return id;
  }
};

}  // namespace vl::ipc
