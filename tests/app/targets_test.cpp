#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "app/sources.h"
#include "app/targets.h"
#include "app_test_support.h"
#include "engine/native/meta.h"
#include "engine/registry.h"
#include "diagnostics/overview.h"
#include "storage/partition_fixture.h"
#include "support/bitlocker_fixtures.h"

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

// The check tells the page how far its search has read, under the path the page gave, and ends
// with all of it read.
TEST(ProbeTarget, TellsHowFarItsSearchHasRead) {
  const auto images = vl::test::raid_volume_images();
  if (images.empty()) GTEST_SKIP() << "mkfs tools missing";
  auto sink = std::make_shared<test::RecordingSink>();
  auto app = new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()), std::nullopt,
                     sink);
  app->overview_lister = []() -> Result<std::vector<Target>> { return std::vector<Target>{}; };
  const std::string path = (images / "fat.img").string();
  ASSERT_TRUE(probe_target_core(*app, path));
  const auto events = sink->events_of(path);
  ASSERT_FALSE(events.empty());
  uint64_t last = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "check_progress");
    EXPECT_GE(e.progress->bytes_done, last);
    EXPECT_LE(e.progress->bytes_done, e.progress->bytes_total);
    last = e.progress->bytes_done;
  }
  EXPECT_EQ(events.back().progress->bytes_done, std::min<uint64_t>(std::filesystem::file_size(path), engine::native::kProbeSearchSpan));
  EXPECT_EQ(events.back().progress->bytes_done, events.back().progress->bytes_total);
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

// A FAT volume as a raw image, in every container format and as an E01 set, and a disk
// holding it as its only partition (tests/fixtures/make_target_images.sh).
std::filesystem::path target_images() {
  static const std::filesystem::path dir = vl::test::fixture_images(
      "make_target_images.sh", "targets", {"mkfs.fat", "mcopy", "qemu-img", "ewfacquire", "sfdisk"});
  return dir;
}

TEST(ProbeTarget, EveryImageFormatShowsTheVolumeInside) {
  const auto dir = target_images();
  if (dir.empty()) GTEST_SKIP() << "mkfs.fat, mtools, qemu-img, ewfacquire or sfdisk missing";
  Harness h;
  const auto raw = probe_target_core(*h.app, (dir / "fat.img").string());
  ASSERT_TRUE(raw) << raw.error().message;
  ASSERT_FALSE(raw->probe.filesystems.empty());
  EXPECT_EQ(raw->target.volume_label, std::optional<std::string>("TARGETS"));
  for (const char* name : {"fixed.vhd", "dynamic.vhd", "disk.vhdx", "disk.vmdk", "disk.qcow2", "set.E01"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    auto reply = probe_target_core(*h.app, path);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->target.target_type, TargetType::DiskImage);
    EXPECT_EQ(reply->target.display_name, name);
    EXPECT_EQ(reply->target.path, path);
    EXPECT_EQ(reply->target.capacity_bytes, std::optional<uint64_t>(16u << 20)) << "the disk's size, not the file's";
    ASSERT_EQ(reply->probe.filesystems.size(), raw->probe.filesystems.size());
    EXPECT_EQ(reply->probe.filesystems.front().kind, raw->probe.filesystems.front().kind);
    EXPECT_EQ(reply->target.file_system, raw->target.file_system);
    EXPECT_EQ(reply->target.volume_label, raw->target.volume_label);
    EXPECT_EQ(reply->target.risk_flags, raw->target.risk_flags);
  }
}

TEST(ProbeTarget, VirtualRaidIdBecomesAVirtualDisk) {
  const auto dir = target_images();
  if (dir.empty()) GTEST_SKIP() << "mkfs.fat, mtools, qemu-img, ewfacquire or sfdisk missing";
  test::TempDir work;
  const std::string volume = test::read_text((dir / "fat.img").string());
  const std::string first = work / "first.img", second = work / "second.img";
  test::write_text(first, volume.substr(0, volume.size() / 2));
  test::write_text(second, volume.substr(volume.size() / 2));
  Harness h;
  RaidConfig config;
  config.members = {first, second};
  config.geometry.level = RaidLevel::Jbod;
  config.label = "Two halves";
  store_virtual_source(*h.app, "raid://raid-1-1", config);
  auto reply = probe_target_core(*h.app, "raid://raid-1-1");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->target.target_type, TargetType::VirtualDisk);
  EXPECT_EQ(reply->target.display_name, "Two halves");
  EXPECT_EQ(reply->target.path, "raid://raid-1-1");
  EXPECT_EQ(reply->target.capacity_bytes, std::optional<uint64_t>(volume.size()));
  ASSERT_FALSE(reply->probe.filesystems.empty());
  EXPECT_EQ(reply->target.volume_label, std::optional<std::string>("TARGETS"));
}

// A flat VMDK whose descriptor claims twice the data its extent file holds: the probe's
// sample reads past the data fail, and the target carries the read-error risk.
TEST(ProbeTarget, SampleReadErrorsAddTheReadErrorRisk) {
  const auto dir = target_images();
  if (dir.empty()) GTEST_SKIP() << "mkfs.fat, mtools, qemu-img, ewfacquire or sfdisk missing";
  test::TempDir work;
  test::write_text(work / "data.bin", test::read_text((dir / "fat.img").string()));
  const std::string descriptor = work / "short.vmdk";
  test::write_text(descriptor,
                   "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                   "createType=\"monolithicFlat\"\n\nRW 65536 FLAT \"data.bin\" 0\n");
  Harness h;
  auto reply = probe_target_core(*h.app, descriptor);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->target.capacity_bytes, std::optional<uint64_t>(32u << 20));
  const auto& flags = reply->target.risk_flags;
  EXPECT_NE(std::find(flags.begin(), flags.end(), engine::RiskFlag::ReadErrorsObserved), flags.end());

  auto whole = probe_target_core(*h.app, work / "data.bin");
  ASSERT_TRUE(whole);
  const auto& none = whole->target.risk_flags;
  EXPECT_EQ(std::find(none.begin(), none.end(), engine::RiskFlag::ReadErrorsObserved), none.end());
}

// A BitLocker image is marked locked (encrypted, with both flags) whatever else the probe
// finds in it; the whole-device probe of the target list sees the same header.
TEST(ProbeTarget, BitLockerImageIsMarkedLocked) {
  test::TempDir dir;
  for (const char* name : {"bitlk-aes-xts-128", "bitlk-togo-aes-cbc-128", "bitlk-aes-cbc-128-4k"}) {
    SCOPED_TRACE(name);
    auto img = vl::test::extract_bitlocker_image(dir.path(), name);
    ASSERT_FALSE(img.path.empty()) << "the BitLocker fixture archive is missing: " << vl::test::bitlocker_archive();
    Harness h;
    auto reply = probe_target_core(*h.app, img.path);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->target.target_type, TargetType::DiskImage);
    EXPECT_EQ(reply->target.is_encrypted, true);
    const auto& flags = reply->target.risk_flags;
    EXPECT_NE(std::find(flags.begin(), flags.end(), engine::RiskFlag::Encrypted), flags.end());
    EXPECT_NE(std::find(flags.begin(), flags.end(), engine::RiskFlag::BitLockerLocked), flags.end());
    json::Writer w;
    write_target_probe_reply(w, *reply);
    EXPECT_NE(w.take().find(R"("is_encrypted":true,"read_only_capability":true,"risk_flags":[)"), std::string::npos);

    auto content = diagnostics::probe_device_content(img.path);
    ASSERT_TRUE(content);
    EXPECT_TRUE(content->bitlocker);
    std::filesystem::remove(img.path);
  }
}

TEST(ProbeTarget, FailuresOfListingAndSource) {
  Harness h;
  h.app->overview_lister = []() -> Result<std::vector<Target>> {
    return std::unexpected(DomainError{ErrorKind::EngineUnavailable, "overview failed"});
  };
  EXPECT_FALSE(list_targets_core(*h.app));
  EXPECT_FALSE(h.app->target_cache()) << "a failed listing stores nothing";
  EXPECT_FALSE(probe_target_core(*h.app, "/nonexistent/vl-target.img"));
  EXPECT_FALSE(probe_target_core(*h.app, "raid://raid-1-1"));
}

}  // namespace
}  // namespace vl::app
