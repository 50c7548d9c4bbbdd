// The asynchronous command frame through the dispatcher: request reading, the blocking pool and
// the answer of a body whose core call fails.
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/events.h"
#include "engine/registry.h"
#include "ipc/async_commands.h"
#include "ipc/dispatcher.h"

namespace {

namespace fs = std::filesystem;

class AsyncCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = std::make_shared<const vl::engine::EngineRegistry>(vl::engine::build_native_registry());
    app_ = vl::app::new_app(registry, std::nullopt, std::make_shared<vl::app::NullEventSink>());
    dispatcher_ = std::make_unique<vl::ipc::Dispatcher>(app_);
    vl::ipc::register_async_commands(*dispatcher_);
    dir_ = fs::temp_directory_path() / ("vl-async-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  vl::ipc::Answer call(const std::string& name, std::optional<nlohmann::json> args) {
    std::promise<vl::ipc::Answer> answered;
    auto future = answered.get_future();
    EXPECT_TRUE(dispatcher_->dispatch_command(
        {name, std::move(args), [&answered](vl::ipc::Answer a) { answered.set_value(std::move(a)); }}));
    return future.get();
  }

  vl::app::AppPtr app_;
  std::unique_ptr<vl::ipc::Dispatcher> dispatcher_;
  fs::path dir_;
};

TEST_F(AsyncCommandsTest, RequestFaultsAreRejectedAsPlainText) {
  const auto missing = call("hex_source", std::nullopt);
  EXPECT_FALSE(missing.ok);
  const auto missing_text = nlohmann::json::parse(missing.json);
  ASSERT_TRUE(missing_text.is_string());
  EXPECT_NE(missing_text.get<std::string>().find("command hex_source missing required key req"), std::string::npos);

  const auto no_offset = call("hex_source", nlohmann::json{{"req", {{"path", "/nonexistent"}}}});
  EXPECT_FALSE(no_offset.ok);
  const auto text = nlohmann::json::parse(no_offset.json);
  ASSERT_TRUE(text.is_string());
  EXPECT_NE(text.get<std::string>().find("invalid args `req` for command `hex_source`"), std::string::npos);
  EXPECT_NE(text.get<std::string>().find("offset"), std::string::npos);
}

TEST_F(AsyncCommandsTest, HexSourceWithoutLengthReadsDefaultWindow) {
  const fs::path file = dir_ / "bytes.bin";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 10000; ++i) out.put(static_cast<char>(i & 0xFF));
  }
  const auto answer = call("hex_source", nlohmann::json{{"req", {{"path", file.string()}, {"offset", 16u}}}});
  ASSERT_TRUE(answer.ok) << answer.json;
  const auto view = nlohmann::json::parse(answer.json);
  EXPECT_EQ(view["offset"], 16);
  EXPECT_EQ(view["length"], 4096);
  EXPECT_EQ(view["total"], 10000);
}

TEST_F(AsyncCommandsTest, CoreFailureIsAnErrorRecord) {
  const auto answer = call("inspect_file", nlohmann::json{{"req", {{"path", (dir_ / "absent.jpg").string()}}}});
  EXPECT_FALSE(answer.ok);
  const auto error = nlohmann::json::parse(answer.json);
  EXPECT_TRUE(error["code"].is_string());
  EXPECT_TRUE(error["detail"].is_string());
}

TEST(RunBlocking, EscapedFailureBecomesInternalTaskError) {
  std::promise<vl::Result<std::string>> done;
  vl::ipc::run_blocking([]() -> vl::Result<std::string> { throw std::runtime_error("boom"); },
                        [&done](vl::Result<std::string> r) { done.set_value(std::move(r)); });
  const auto result = done.get_future().get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, vl::ErrorKind::Internal);
  EXPECT_TRUE(result.error().message.starts_with("task "));
  EXPECT_NE(result.error().message.find("panicked with message \"boom\""), std::string::npos);
}

}  // namespace
