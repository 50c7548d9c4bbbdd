/*
 * Probes images, virtual RAID ids and a fake disk with probe_target_core and checks the target and
 * the probe result that come back. A source found in the target list takes its target from there,
 * through a cache with a time limit; for another one the target is built from the source itself.
 * Each app gets its own overview_lister, so the machine's real disks do not affect the results.
 * Harness adds a clock set by hand and a count of listings, while tests that need a sink, a
 * storage host or an executor build their app themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/sources.h"
#include "app/targets.h"
#include "app_test_support.h"
#include "diagnostics/overview.h"
#include "engine/native/meta.h"
#include "engine/registry.h"
#include "platform/executor.h"
#include "platform/fake/fake_storage.h"
#include "storage/partition_fixture.h"
#include "support/bitlocker_fixtures.h"

namespace vl::app {
namespace {

using diagnostics::Target;
using diagnostics::TargetType;

// The clock and the lister given to the app both capture this, so a Harness must stay where it was
// built; its atomic member already rules out copying and moving. The app is created in the
// constructor's body, when the members those lambdas read are ready.
struct Harness {
  // Time moves only when a test changes this value. It starts at one hour, which leaves room to
  // turn the clock back.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::atomic<int> listings{0};
  std::vector<Target> listed;
  AppPtr app;

  Harness() {
    app = new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()), std::nullopt,
                  nullptr, AppEnvironment{nullptr, [this] { return now; }});
    app->overview_lister = [this]() -> Result<std::vector<Target>> {
      // Counts the calls that reach the lister, so an unchanged count means that the cached list
      // was used.
      ++listings;
      return listed;
    };
  }
};

TEST(ProbeTarget, ImageOutsideTheListBecomesADiskImageTarget) {
  const auto images = vl::test::raid_volume_images();
  if (images.empty()) GTEST_SKIP() << "mkfs tools missing";
  // The listed targets stay empty here, so the image cannot be found in the list.
  Harness h;
  const std::string path = (images / "fat.img").string();
  auto reply = probe_target_core(*h.app, path, vl::CancelFlag());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->target.target_type, TargetType::DiskImage);
  EXPECT_EQ(reply->target.display_name, "fat.img");
  EXPECT_EQ(reply->target.path, path);
  EXPECT_EQ(reply->target.capacity_bytes, std::filesystem::file_size(path));
  ASSERT_FALSE(reply->probe.filesystems.empty());
  // The target's file system and label repeat those of the first file system the probe found.
  EXPECT_EQ(reply->target.file_system, reply->probe.filesystems.front().kind);
  EXPECT_EQ(reply->target.volume_label, reply->probe.filesystems.front().volume_label);
  EXPECT_FALSE(reply->target.is_system_volume);
  // Unset, not false: the reply does not claim that the image is unencrypted.
  EXPECT_EQ(reply->target.is_encrypted, std::nullopt);

  json::Writer w;
  write_target_probe_reply(w, *reply);
  std::string text = w.take();
  // This text and the next fix the order of the keys as well as their names: the target comes
  // first and the probe after it.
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
  ASSERT_TRUE(probe_target_core(*app, path, vl::CancelFlag()));
  // Events are looked up by the path exactly as it was passed to the probe.
  const auto events = sink->events_of(path);
  ASSERT_FALSE(events.empty());
  uint64_t last = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "check_progress");
    // Equal values in a row are allowed, but the count may not go back.
    EXPECT_GE(e.progress->bytes_done, last);
    EXPECT_LE(e.progress->bytes_done, e.progress->bytes_total);
    last = e.progress->bytes_done;
  }
  // The search stops at kProbeSearchSpan or at the end of the image, whichever comes first, and
  // the total announced is that same number.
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
  // The id and this flag are made up for the test, so finding them in the reply shows that the
  // target came from the list and was not built from the image.
  listed.risk_flags = {engine::RiskFlag::RemovableMedia};
  h.listed = {listed};

  // Fills the cache at the clock's starting time, from which the 119 and 120 seconds below are
  // counted.
  ASSERT_TRUE(list_targets_core(*h.app));
  EXPECT_EQ(h.listings, 1);
  h.now += std::chrono::seconds(119);
  auto reply = probe_target_core(*h.app, path, vl::CancelFlag());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(h.listings, 1) << "within 120 s the cached list serves";
  EXPECT_EQ(reply->target.target_id, "vol:/media/card");
  EXPECT_EQ(reply->target.risk_flags.front(), engine::RiskFlag::RemovableMedia);

  // Brings the age to exactly 120 s, which is already too old: the cache serves only below the
  // limit.
  h.now += std::chrono::seconds(1);
  ASSERT_TRUE(probe_target_core(*h.app, path, vl::CancelFlag()));
  EXPECT_EQ(h.listings, 2) << "at 120 s a fresh overview runs";

  h.now -= std::chrono::seconds(60);  // the clock went back: the copy counts as fresh
  // The second listing was stored at 120 s and the clock now shows 60 s, so the copy's age is
  // negative.
  ASSERT_TRUE(probe_target_core(*h.app, path, vl::CancelFlag()));
  EXPECT_EQ(h.listings, 2);
}

// A FAT volume as a raw image, in every container format and as an E01 set, and a disk
// holding it as its only partition (tests/fixtures/make_target_images.sh).
std::filesystem::path target_images() {
  // The images are built on the first call and shared by the tests of this process that use them,
  // so a test must change only its own copies. An empty result is kept too, and each of these
  // tests then skips.
  static const std::filesystem::path dir = vl::test::fixture_images(
      "make_target_images.sh", "targets", {"mkfs.fat", "mcopy", "qemu-img", "ewfacquire", "sfdisk"});
  return dir;
}

TEST(ProbeTarget, EveryImageFormatShowsTheVolumeInside) {
  const auto dir = target_images();
  if (dir.empty()) GTEST_SKIP() << "mkfs.fat, mtools, qemu-img, ewfacquire or sfdisk missing";
  Harness h;
  // The raw image is the reference: every container below must give the same file systems, label
  // and risk flags.
  const auto raw = probe_target_core(*h.app, (dir / "fat.img").string(), vl::CancelFlag());
  ASSERT_TRUE(raw) << raw.error().message;
  ASSERT_FALSE(raw->probe.filesystems.empty());
  EXPECT_EQ(raw->target.volume_label, std::optional<std::string>("TARGETS"));
  for (const char* name : {"fixed.vhd", "dynamic.vhd", "disk.vhdx", "disk.vmdk", "disk.qcow2", "set.E01"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    auto reply = probe_target_core(*h.app, path, vl::CancelFlag());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->target.target_type, TargetType::DiskImage);
    EXPECT_EQ(reply->target.display_name, name);
    EXPECT_EQ(reply->target.path, path);
    // 16u << 20 is 16777216 bytes, the size of the volume inside.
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
  // The cut falls at half the size, 8 MiB for the 16 MiB volume, and the second file takes all the
  // rest, so the two together hold every byte once.
  test::write_text(first, volume.substr(0, volume.size() / 2));
  test::write_text(second, volume.substr(volume.size() / 2));
  Harness h;
  RaidConfig config;
  // The order counts: Jbod puts the members one after the other, so the half with the start of the
  // volume must come first.
  config.members = {first, second};
  config.geometry.level = RaidLevel::Jbod;
  config.label = "Two halves";
  // The id must be stored before it is probed; the same id without a stored configuration makes
  // the probe fail, as FailuresOfListingAndSource checks.
  store_virtual_source(*h.app, "raid://raid-1-1", config);
  auto reply = probe_target_core(*h.app, "raid://raid-1-1", vl::CancelFlag());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->target.target_type, TargetType::VirtualDisk);
  EXPECT_EQ(reply->target.display_name, "Two halves");
  EXPECT_EQ(reply->target.path, "raid://raid-1-1");
  // The capacity is the sum of both halves, the size of the original volume.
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
  // The data file lies beside the descriptor, which names it without a folder.
  test::write_text(work / "data.bin", test::read_text((dir / "fat.img").string()));
  const std::string descriptor = work / "short.vmdk";
  // 65536 sectors of 512 bytes are 32 MiB, while data.bin holds 16 MiB, so the upper half of the
  // disk has nothing behind it.
  test::write_text(descriptor,
                   "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                   "createType=\"monolithicFlat\"\n\nRW 65536 FLAT \"data.bin\" 0\n");
  Harness h;
  auto reply = probe_target_core(*h.app, descriptor, vl::CancelFlag());
  ASSERT_TRUE(reply) << reply.error().message;
  // The capacity follows the descriptor's claim, not the length of the data.
  EXPECT_EQ(reply->target.capacity_bytes, std::optional<uint64_t>(32u << 20));
  const auto& flags = reply->target.risk_flags;
  EXPECT_NE(std::find(flags.begin(), flags.end(), engine::RiskFlag::ReadErrorsObserved), flags.end());

  // The counter-check: the same data probed directly has no read error, so the flag above comes
  // from the part the descriptor claims beyond it.
  auto whole = probe_target_core(*h.app, work / "data.bin", vl::CancelFlag());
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
    // Unlike the images made by scripts, a missing archive fails the test and does not skip it.
    ASSERT_FALSE(img.path.empty()) << "the BitLocker fixture archive is missing: " << vl::test::bitlocker_archive();
    Harness h;
    auto reply = probe_target_core(*h.app, img.path, vl::CancelFlag());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->target.target_type, TargetType::DiskImage);
    EXPECT_EQ(reply->target.is_encrypted, true);
    const auto& flags = reply->target.risk_flags;
    EXPECT_NE(std::find(flags.begin(), flags.end(), engine::RiskFlag::Encrypted), flags.end());
    EXPECT_NE(std::find(flags.begin(), flags.end(), engine::RiskFlag::BitLockerLocked), flags.end());
    json::Writer w;
    write_target_probe_reply(w, *reply);
    // The search text spans three neighbouring keys, so a new key written between them would break
    // this check.
    EXPECT_NE(w.take().find(R"("is_encrypted":true,"read_only_capability":true,"risk_flags":[)"), std::string::npos);

    // Reads the same image by the other route, without an app, and must find BitLocker there too.
    auto content = diagnostics::probe_device_content(img.path);
    ASSERT_TRUE(content);
    EXPECT_TRUE(content->bitlocker);
    // Removed before the next name is unpacked, so the images do not pile up in the folder.
    std::filesystem::remove(img.path);
  }
}

TEST(ProbeTarget, FailuresOfListingAndSource) {
  Harness h;
  // Replaces the lister that Harness installed, so every listing in this test fails.
  h.app->overview_lister = []() -> Result<std::vector<Target>> {
    return std::unexpected(DomainError{ErrorKind::EngineUnavailable, "overview failed"});
  };
  EXPECT_FALSE(list_targets_core(*h.app));
  EXPECT_FALSE(h.app->target_cache()) << "a failed listing stores nothing";
  EXPECT_FALSE(probe_target_core(*h.app, "/nonexistent/vl-target.img", vl::CancelFlag()));
  // The id has the right form, but no configuration was stored for it in this app.
  EXPECT_FALSE(probe_target_core(*h.app, "raid://raid-1-1", vl::CancelFlag()));
}

// A machine with one blank disk, /dev/sdz, whose every read notes whether it ran off the
// calling thread and whether the process's executor had a task at the time.
class WatchedDisk final : public platform::StorageHost {
 public:
  // The thread that builds the object counts as the caller, so the disk must be created on the
  // same thread that later runs the probe.
  explicit WatchedDisk(uint64_t bytes) : caller_(std::this_thread::get_id()) {
    inner_.add_block_device("/dev/sdz", {8, 240}, {"sdz", platform::BlockRole::WholeDisk, {}, {}, {}});
    platform::fake::FakeDevice device;
    // All bytes are zero, so the probe finds no file system to stop at. The length below must
    // match this buffer.
    device.bytes.assign(bytes, 0);
    device.length = bytes;
    device.logical_sector_size = 512;
    inner_.add_device("/dev/sdz", std::move(device));
  }

  size_t reads() const { return reads_.load(); }
  size_t off_caller() const { return off_caller_.load(); }
  size_t beside_process_tasks() const { return beside_process_tasks_.load(); }

  std::optional<platform::FileStatus> status(const std::string& path) const override { return inner_.status(path); }
  std::optional<platform::BlockDeviceInfo> block_device(platform::DeviceNumber rdev) const override {
    return inner_.block_device(rdev);
  }
  std::optional<platform::MountEntry> mount_of(platform::DeviceNumber dev) const override {
    return inner_.mount_of(dev);
  }
  std::optional<uint64_t> free_bytes(const std::string& path) const override { return inner_.free_bytes(path); }
  bool can_create_files_in(const std::string& folder) const override { return inner_.can_create_files_in(folder); }
  std::optional<std::string> canonical(const std::string& path) const override { return inner_.canonical(path); }
  // Only the handle is exchanged for the counting one; the other fields stay as the fake host
  // returned them.
  Result<platform::OpenedDevice> open_device(const std::string& path, bool optical) const override {
    VL_TRY(auto opened, inner_.open_device(path, optical));
    opened.handle = std::make_unique<Handle>(std::move(opened.handle), *this);
    return opened;
  }

 private:
  // Passes each read on after counting it. It keeps a reference to the disk, so the disk must
  // outlive every handle it has opened.
  class Handle final : public platform::DeviceHandle {
   public:
    Handle(std::unique_ptr<platform::DeviceHandle> inner, const WatchedDisk& disk)
        : inner_(std::move(inner)), disk_(disk) {}
    Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
      disk_.reads_.fetch_add(1);
      if (std::this_thread::get_id() != disk_.caller_) disk_.off_caller_.fetch_add(1);
      // Looks at the process's executor at the moment of the read, since a task that ran there
      // would be gone by the time the probe returns.
      if (platform::Executor::process().pending() != 0) disk_.beside_process_tasks_.fetch_add(1);
      return inner_->read_at(offset, buf);
    }

   private:
    std::unique_ptr<platform::DeviceHandle> inner_;
    const WatchedDisk& disk_;
  };

  platform::fake::FakeStorageHost inner_;
  std::thread::id caller_;
  // Mutable because the reads go through const methods, and atomic because they may come from
  // several threads at once.
  mutable std::atomic<size_t> reads_{0};
  mutable std::atomic<size_t> off_caller_{0};
  mutable std::atomic<size_t> beside_process_tasks_{0};
};

// The check's search for lost partitions shares its reads out on the App's executor, never on
// the process's: an App built on an executor that takes no task has the calling thread read
// everything, and one built on a running executor leaves the process's without a task.
TEST(ProbeTarget, TheSearchRunsOnTheAppsExecutor) {
  platform::Executor refusing(4);
  // Shut down before use, so it turns every task away and the search has to do its reads on the
  // calling thread.
  refusing.shutdown();
  platform::Executor running(8);
  for (platform::Executor* executor : {&refusing, &running}) {
    SCOPED_TRACE(executor == &refusing ? "refusing executor" : "running executor");
    // A new disk for each executor, so the counters start at zero. It is declared before the app
    // and is therefore destroyed after it.
    WatchedDisk disk(64 << 20);
    auto app = new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()), std::nullopt,
                       nullptr, AppEnvironment{&disk, {}, executor});
    app->overview_lister = []() -> Result<std::vector<Target>> { return std::vector<Target>{}; };
    auto reply = probe_target_core(*app, "/dev/sdz", vl::CancelFlag());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->target.capacity_bytes, uint64_t{64} << 20);
    // Shows that the search really read the disk; without reads the zero counts below would prove
    // nothing.
    EXPECT_GT(disk.reads(), 16u);
    EXPECT_EQ(disk.beside_process_tasks(), 0u);
    // Checked only for the refusing executor. With the running one, reads on other threads are
    // expected, but how many there are depends on scheduling.
    if (executor == &refusing) {
      EXPECT_EQ(disk.off_caller(), 0u);
    }
  }
}

}  // namespace
}  // namespace vl::app
