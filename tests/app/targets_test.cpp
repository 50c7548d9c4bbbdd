#include <gtest/gtest.h>

#include <atomic>

#include "app/targets.h"
#include "app_test_support.h"
#include "engine/registry.h"
#include "storage/partition_fixture.h"

namespace vl::app {
namespace {

using diagnostics::Target;
using diagnostics::TargetType;

struct Harness {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::atomic<int> listings{0};
  std::vector<Target> listed;
  AppPtr app;

  Harness() {
    app = new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()), std::nullopt,
                  nullptr, AppEnvironment{nullptr, [this] { return now; }});
    app->overview_lister = [this]() -> Result<std::vector<Target>> {
      ++listings;
      return listed;
    };
  }
};

TEST(ProbeTarget, ImageOutsideTheListBecomesADiskImageTarget) {
  const auto images = vl::test::raid_volume_images();
  if (images.empty()) GTEST_SKIP() << "mkfs tools missing";
  Harness h;
  const std::string path = (images / "fat.img").string();
  auto reply = probe_target_core(*h.app, path);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->target.target_type, TargetType::DiskImage);
  EXPECT_EQ(reply->target.display_name, "fat.img");
  EXPECT_EQ(reply->target.path, path);
  EXPECT_EQ(reply->target.capacity_bytes, std::filesystem::file_size(path));
  ASSERT_FALSE(reply->probe.filesystems.empty());
  EXPECT_EQ(reply->target.file_system, reply->probe.filesystems.front().kind);
  EXPECT_EQ(reply->target.volume_label, reply->probe.filesystems.front().volume_label);
  EXPECT_FALSE(reply->target.is_system_volume);
  EXPECT_EQ(reply->target.is_encrypted, std::nullopt);

  json::Writer w;
  write_target_probe_reply(w, *reply);
  std::string text = w.take();
  EXPECT_TRUE(text.starts_with(R"({"target":{"target_id":)")) << text;
  EXPECT_NE(text.find(R"(,"probe":{"supported":true,"filesystems":[{"kind":)"), std::string::npos) << text;
}

TEST(ProbeTarget, ListedTargetIsTakenFromACacheYoungerThan120Seconds) {
  const auto images = vl::test::raid_volume_images();
  if (images.empty()) GTEST_SKIP() << "mkfs tools missing";
  Harness h;
  const std::string path = (images / "fat.img").string();
  Target listed;
  listed.target_id = "vol:/media/card";
  listed.display_name = "CARD (/media/card)";
  listed.path = path;
  listed.risk_flags = {engine::RiskFlag::RemovableMedia};
  h.listed = {listed};

  ASSERT_TRUE(list_targets_core(*h.app));
  EXPECT_EQ(h.listings, 1);
  h.now += std::chrono::seconds(119);
  auto reply = probe_target_core(*h.app, path);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(h.listings, 1) << "within 120 s the cached list serves";
  EXPECT_EQ(reply->target.target_id, "vol:/media/card");
  EXPECT_EQ(reply->target.risk_flags.front(), engine::RiskFlag::RemovableMedia);

  h.now += std::chrono::seconds(1);
  ASSERT_TRUE(probe_target_core(*h.app, path));
  EXPECT_EQ(h.listings, 2) << "at 120 s a fresh overview runs";

  h.now -= std::chrono::seconds(60);  // the clock went back: the copy counts as fresh
  ASSERT_TRUE(probe_target_core(*h.app, path));
  EXPECT_EQ(h.listings, 2);
}

TEST(ProbeTarget, FailuresOfListingAndSource) {
  Harness h;
  h.app->overview_lister = []() -> Result<std::vector<Target>> {
    return std::unexpected(DomainError{ErrorKind::EngineUnavailable, "overview failed"});
  };
  EXPECT_FALSE(list_targets_core(*h.app));
  EXPECT_FALSE(h.app->target_cache) << "a failed listing stores nothing";
  EXPECT_FALSE(probe_target_core(*h.app, "/nonexistent/vl-target.img"));
  EXPECT_FALSE(probe_target_core(*h.app, "raid://raid-1-1"));
}

}  // namespace
}  // namespace vl::app
