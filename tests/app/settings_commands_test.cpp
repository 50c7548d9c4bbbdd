/*
 * Checks how an app holds its settings in memory and in settings.json in its data folder.
 * update_settings changes the record that current_settings returns and writes a normalised copy to
 * the file. While a job reads the volume that holds the data folder, the file write is held back
 * and made after that job ends. If the write fails, the record in memory stays as it was. A
 * restart is imitated by building a second app on the same folder.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/jobs.h"
#include "app/settings_commands.h"
#include "app_test_support.h"
#include "machine_support.h"

namespace vl::app {
namespace {

using test::Gate;
using test::read_text;
using test::RecordingSink;
using test::TempDir;

TEST(SettingsCommandsTest, StartsFromTheFileOrTheDefaults) {
  auto no_dir = new_app(nullptr, std::nullopt, nullptr);
  EXPECT_FALSE(no_dir->data_dir);
  EXPECT_EQ(current_settings(*no_dir), default_settings());

  TempDir dir;
  // The file has to exist before new_app runs, because the new app takes its starting values from
  // it.
  ASSERT_TRUE(write_settings_file(Settings{"de", "dark", true}, dir.path()));
  EXPECT_EQ(current_settings(*new_app(nullptr, dir.path(), nullptr)), (Settings{"de", "dark", true}));
}

TEST(SettingsCommandsTest, UpdateStoresAsSentWritesNormalisedAndNeverTelemetry) {
  TempDir dir;
  auto app = new_app(nullptr, dir.path(), nullptr);
  // The fourth field is telemetry, which is sent as true and comes out false in memory and in the
  // file. The unknown language and theme stay as sent in memory, while the file receives en and
  // system.
  auto update = update_settings(*app, Settings{"xx-YY", "neon", true, true, false, true});
  ASSERT_TRUE(update);
  EXPECT_FALSE(update->held);
  const Settings in_memory{"xx-YY", "neon", true, false, false, true};
  EXPECT_EQ(update->stored, in_memory);
  EXPECT_EQ(current_settings(*app), in_memory);
  EXPECT_EQ(read_settings_file(dir.path()), (Settings{"en", "system", true, false, false, true}));
  // After a restart the file's values hold.
  EXPECT_EQ(current_settings(*new_app(nullptr, dir.path(), nullptr)).language, "en");

  // Without a data directory nothing is written and the change lives in memory.
  auto no_dir = new_app(nullptr, std::nullopt, nullptr);
  auto held = update_settings(*no_dir, Settings{"ja"});
  // A missing data folder is not an error: the update succeeds although there is no file to write.
  ASSERT_TRUE(held);
  EXPECT_EQ(current_settings(*no_dir).language, "ja");
}

TEST(SettingsCommandsTest, FailedWriteKeepsTheEarlierSettings) {
  TempDir dir;
  // A plain file stands where a parent folder is needed, so the data folder cannot be created and
  // the write fails.
  test::write_text(dir / "blocker", "x");
  auto app = new_app(nullptr, dir / "blocker/data", nullptr);
  auto update = update_settings(*app, Settings{"fr"});
  ASSERT_FALSE(update);
  EXPECT_EQ(error_kind_code(update.error().kind), "DESTINATION_INVALID");
  EXPECT_EQ(current_settings(*app), default_settings());
}

TEST(SettingsCommandsTest, WriteIsHeldWhileAJobReadsTheDataVolumeAndMadeWhenItEnds) {
  TempDir dir;
  const std::string data = dir / "data";
  auto host = test::scripted_machine({data, dir.path()});
  auto sink = std::make_shared<RecordingSink>();
  auto app = new_app(nullptr, data, sink, AppEnvironment{&host, {}});
  ASSERT_TRUE(update_settings(*app, Settings{"de"}));
  const std::string before = read_text(data + "/settings.json");

  // A job on another disk holds nothing back.
  Gate other_gate;
  // The job body blocks on its gate, which keeps the job running until the test opens it. The
  // checks in between do not depend on timing.
  auto other = start_job(app, JobKind::Surface, "/dev/sdb", std::nullopt, [&](const AppPtr& a, const JobPtr& j) {
    other_gate.wait();
    finish_job(*a, *j, JobState::Done);
  });
  ASSERT_TRUE(other);
  EXPECT_FALSE(app_data_on_scanned_volume(*app));

  Gate gate;
  auto id = start_job(app, JobKind::Scan, "/dev/sda1", std::nullopt, [&](const AppPtr& a, const JobPtr& j) {
    gate.wait();
    finish_job(*a, *j, JobState::Done);
  });
  ASSERT_TRUE(id);
  EXPECT_TRUE(app_data_on_scanned_volume(*app));
  auto update = update_settings(*app, Settings{"es", "dark"});
  ASSERT_TRUE(update);
  // The update counts as successful and reports the delay in held: memory already has the new
  // values while the file keeps its old bytes.
  ASSERT_TRUE(update->held);
  EXPECT_EQ(update->held->kind, ErrorKind::DestinationSameVolume);
  EXPECT_TRUE(update->held->message.starts_with("settings_not_written:"));
  EXPECT_EQ(current_settings(*app).language, "es");
  EXPECT_EQ(read_text(data + "/settings.json"), before);

  // The other job ending does not end the suspension.
  other_gate.open();
  sink->wait_done(*other);
  EXPECT_EQ(read_text(data + "/settings.json"), before);

  gate.open();
  sink->wait_done(*id);
  // The write follows the done event on the job's task; wait for the task to let go (the table
  // and the copy looked up here hold the rest).
  while (app->find_job(*id).use_count() > 2) std::this_thread::yield();
  EXPECT_EQ(read_settings_file(data), (Settings{"es", "dark"}));
  EXPECT_FALSE(app_data_on_scanned_volume(*app));
}

TEST(SettingsCommandsTest, ConcurrentReadersAndWritersSeeWholeRecords) {
  TempDir dir;
  auto app = new_app(nullptr, dir.path(), nullptr);
  // The two records differ in every field except telemetry, which an update turns off anyway. A
  // read that mixed fields from both would equal neither.
  const std::vector<Settings> choices = {{"en", "dark", true, false, true, true}, {"ja", "light", false, false, false, false}};
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (size_t w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      // (i + w) % 2 makes the writers start on opposite records: writer 0 with choices[0], writer
      // 1 with choices[1].
      for (size_t i = 0; i < 50; ++i) ASSERT_TRUE(update_settings(*app, choices[(i + w) % 2]));
    });
  for (int r = 0; r < 4; ++r)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const Settings s = current_settings(*app);
        // The defaults are a valid result as well, since a reader may run before the first update.
        if (s != default_settings() && s != choices[0] && s != choices[1]) torn = true;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  // Holds only if file and memory change in the same order: if one writer's file write could fall
  // between another's two steps, the last values might differ.
  EXPECT_EQ(read_settings_file(dir.path()), current_settings(*app)) << "the file is never older than memory";
}

}  // namespace
}  // namespace vl::app
