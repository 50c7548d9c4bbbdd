// The asynchronous command frame through the dispatcher: request reading, the blocking pool and
// the answer of a body whose core call fails.
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/events.h"
#include "app/jobs.h"
#include "engine/registry.h"
#include "ipc/async_commands.h"
#include "ipc/dispatcher.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own app, built on the native engine registry with an event sink that
// discards events, and a dispatcher holding the async commands. Tests go through call, which waits
// for the reply, and then parse the JSON text in the answer. The scratch folder is named after the
// process id, so tests in one process reuse the same path and rely on TearDown to empty it between
// them.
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
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Turns the callback interface into a blocking call: the reply callback fulfils a promise and
  // get waits for it. Capturing the local promise by reference works because this frame stays
  // alive until the value arrives. The callback must run exactly once, since a second set_value
  // would throw and a missing one would leave get waiting.
  vl::ipc::Answer call(const std::string& name, std::optional<nlohmann::json> args) {
    std::promise<vl::ipc::Answer> answered;
    auto future = answered.get_future();
    EXPECT_TRUE(dispatcher_->dispatch_command(
        {name, std::move(args), [&answered](vl::ipc::Answer a) { answered.set_value(std::move(a)); }}));
    return future.get();
  }

  // Members are destroyed in reverse order, so the dispatcher goes before this handle to the app
  // it was built with.
  vl::app::AppPtr app_;
  std::unique_ptr<vl::ipc::Dispatcher> dispatcher_;
  fs::path dir_;
};

TEST_F(AsyncCommandsTest, RequestFaultsAreRejectedAsPlainText) {
  // With no arguments at all, the answer is a JSON string rather than an object, so it has to be
  // parsed before its text can be searched.
  const auto missing = call("hex_source", std::nullopt);
  EXPECT_FALSE(missing.ok);
  const auto missing_text = nlohmann::json::parse(missing.json);
  ASSERT_TRUE(missing_text.is_string());
  EXPECT_NE(missing_text.get<std::string>().find("command hex_source missing required key req"), std::string::npos);

  // Here req is present but lacks offset, which gives a different message: it names the argument,
  // the command and the absent field.
  const auto no_offset = call("hex_source", nlohmann::json{{"req", {{"path", "/nonexistent"}}}});
  EXPECT_FALSE(no_offset.ok);
  const auto text = nlohmann::json::parse(no_offset.json);
  ASSERT_TRUE(text.is_string());
  EXPECT_NE(text.get<std::string>().find("invalid args `req` for command `hex_source`"), std::string::npos);
  EXPECT_NE(text.get<std::string>().find("offset"), std::string::npos);
}

// The window starts at 16 and the default length is 4096, so it ends at 4112, well inside the
// 10000 bytes. The length is therefore the default itself and not one cut short by the end of the
// file.
TEST_F(AsyncCommandsTest, HexSourceWithoutLengthReadsDefaultWindow) {
  const fs::path file = dir_ / "bytes.bin";
  {
    // The inner block closes the stream, so every byte is written out before the command opens the
    // file.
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

// A well-formed request whose work fails is answered with an object carrying code and detail,
// unlike the bare string given for a malformed request.
TEST_F(AsyncCommandsTest, CoreFailureIsAnErrorRecord) {
  const auto answer = call("inspect_file", nlohmann::json{{"req", {{"path", (dir_ / "absent.jpg").string()}}}});
  EXPECT_FALSE(answer.ok);
  const auto error = nlohmann::json::parse(answer.json);
  EXPECT_TRUE(error["code"].is_string());
  EXPECT_TRUE(error["detail"].is_string());
}

TEST_F(AsyncCommandsTest, ListTargetsIgnoresItsArguments) {
  // Covers no arguments, an empty object, and a req of the wrong type, which a command that read
  // its request would have to reject.
  for (const auto& args : {std::optional<nlohmann::json>{}, std::optional<nlohmann::json>(nlohmann::json::object()),
                           std::optional<nlohmann::json>(nlohmann::json{{"req", "anything"}})}) {
    const auto answer = call("list_targets", args);
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_TRUE(nlohmann::json::parse(answer.json).is_array());
  }
}

TEST_F(AsyncCommandsTest, ProbeTargetOfAnImageAndOfNothing) {
  const fs::path image = dir_ / "blank.img";
  {
    std::ofstream out(image, std::ios::binary);
    // One MiB of zeros holds no file system signature, so the probe must succeed with an empty
    // list instead of failing.
    const std::string zeros(1 << 20, '\0');
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  const auto answer = call("probe_target", nlohmann::json{{"req", {{"path", image.string()}}}});
  ASSERT_TRUE(answer.ok) << answer.json;
  const auto reply = nlohmann::json::parse(answer.json);
  EXPECT_TRUE(reply["target"].is_object());
  EXPECT_TRUE(reply["probe"]["filesystems"].empty());
  EXPECT_TRUE(reply["probe"]["notes"].is_array());

  const auto absent = call("probe_target", nlohmann::json{{"req", {{"path", (dir_ / "absent.img").string()}}}});
  EXPECT_FALSE(absent.ok);
  EXPECT_TRUE(nlohmann::json::parse(absent.json)["code"].is_string());
}

TEST_F(AsyncCommandsTest, SelectionSavedAndLoadedBack) {
  const fs::path image = dir_ / "disk.img";
  std::ofstream(image, std::ios::binary) << std::string(1 << 16, 'x');
  // The job is put together by hand, so the test needs no scan and knows its candidates exactly.
  auto job = vl::app::new_job(vl::app::next_job_id(*app_, "scan"), vl::app::JobKind::Scan, image.string(), std::nullopt);
  for (uint64_t i = 0; i < 2; ++i) {
    auto c = vl::new_candidate(i == 0 ? "c0" : "c1", "native.carve", vl::FileKind::Jpeg,
                               vl::DiscoveryMethod::SignatureCarving);
    // c0 lies at 4096 and c1 at 8192, each 4096 bytes long, so both fit in the 65536-byte image.
    c.source_extents.push_back(vl::Extent{4096 * (i + 1), 4096});
    c.size_estimate = 4096;
    vl::app::merge_into_job(*job, c);
  }
  // The commands are given only the job id, so the job must be registered before the first call.
  vl::app::register_job(*app_, job);

  const auto saved = call("save_selection", nlohmann::json{{"req",
                                                            {{"jobId", job->id},
                                                             {"candidateIds", {"c1"}},
                                                             {"destPath", (dir_ / "pick").string()}}}});
  ASSERT_TRUE(saved.ok) << saved.json;
  const auto path = nlohmann::json::parse(saved.json);
  ASSERT_TRUE(path.is_string());
  EXPECT_TRUE(fs::exists(path.get<std::string>()));

  // Loads from the path the save returned, not from the destPath that was asked for.
  const auto loaded = call("load_selection", nlohmann::json{{"req", {{"jobId", job->id}, {"path", path}}}});
  ASSERT_TRUE(loaded.ok) << loaded.json;
  // Comparing the whole text also pins the key order and number format. The image path goes
  // through dump so that it is quoted and escaped as in the reply.
  EXPECT_EQ(loaded.json, "{\"ids\":[\"c1\"],\"sizes\":[4096],\"matchedByName\":0,\"missing\":0,\"source\":" +
                             nlohmann::json(image.string()).dump() + "}");

  const auto no_ids = call("save_selection", nlohmann::json{{"req", {{"jobId", job->id}, {"destPath", "x"}}}});
  EXPECT_FALSE(no_ids.ok);
  EXPECT_NE(nlohmann::json::parse(no_ids.json).get<std::string>().find("candidateIds"), std::string::npos);
}

// An exception leaving the body must reach the completion callback as an Internal error, not
// escape on the pool thread or leave the future unanswered.
TEST(RunBlocking, EscapedFailureBecomesInternalTaskError) {
  vl::platform::Executor executor(4);
  std::promise<vl::Result<std::string>> done;
  vl::ipc::run_blocking(
      executor, [](const vl::CancelFlag&) -> vl::Result<std::string> { throw std::runtime_error("boom"); },
      [&done](vl::Result<std::string> r) { done.set_value(std::move(r)); });
  const auto result = done.get_future().get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, vl::ErrorKind::Internal);
  EXPECT_TRUE(result.error().message.starts_with("task "));
  EXPECT_NE(result.error().message.find("panicked with message \"boom\""), std::string::npos);

  std::promise<vl::Result<std::string>> quoted;
  vl::ipc::run_blocking(
      executor, [](const vl::CancelFlag&) -> vl::Result<std::string> { throw std::runtime_error("say \"hi\"\n"); },
      [&quoted](vl::Result<std::string> r) { quoted.set_value(std::move(r)); });
  const auto escaped = quoted.get_future().get();
  ASSERT_FALSE(escaped);
  // The message is quoted with escapes: each inner quote gains a backslash, and the newline
  // becomes a backslash followed by the letter n.
  EXPECT_TRUE(escaped.error().message.ends_with(" panicked with message \"say \\\"hi\\\"\\n\"")) << escaped.error().message;
}

TEST(RunBlocking, ShutdownCancelsTheBodyThroughItsTaskFlag) {
  // The body polls the flag it is handed; only the executor's shutdown can set it, and shutdown
  // returns once the body has seen it and answered.
  vl::platform::Executor executor(4);
  std::promise<void> started;
  std::promise<vl::Result<std::string>> done;
  vl::ipc::run_blocking(
      executor,
      [&started](const vl::CancelFlag& cancel) -> vl::Result<std::string> {
        started.set_value();
        // The cap of 60,000 sleeps of at least 1 ms keeps a lost cancellation from hanging the
        // test: the body would then return its string and the assertion on the result would fail.
        for (int i = 0; i < 60'000 && !cancel.is_cancelled(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Turns a set flag into the CancelledByUser error that is checked below.
        VL_TRY_STATUS(vl::check_cancelled(cancel));
        return std::string("ran to its end");
      },
      [&done](vl::Result<std::string> r) { done.set_value(std::move(r)); });
  // Waits until the body is running, so that shutdown meets a task in progress and not one still
  // queued.
  started.get_future().wait();
  executor.shutdown();
  const auto result = done.get_future().get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, vl::ErrorKind::CancelledByUser);
}

}  // namespace
