/*
 * Runs BitLocker decryption jobs against real fixture volumes with the dislocker-file tool, then
 * checks how unlocked mappings are closed, output images are named and a mounted volume is
 * trimmed. A decryption test extracts a volume into one temporary folder, starts a job that writes
 * to another, and blocks on the sink's done event before it inspects the status and the files left
 * behind. The mapping test puts a shell script in place of cryptsetup and holds its jobs on
 * promises, so the test decides when they end. The maintenance tests register jobs directly,
 * without running a worker.
 */
#include "app/bitlocker.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/app_test_support.h"
#include "app/jobs.h"
#include "app/maintenance.h"
#include "app/settings_commands.h"
#include "domain/sha256.h"
#include "support/bitlocker_fixtures.h"
#include "support/environment.h"
#include "support/proc_files.h"

namespace vl::app {
namespace {

using test::RecordingSink;
using test::TempDir;

// Hashes in 1 MiB pieces, so a large image is not held in memory. A file that cannot be opened
// gives the digest of no bytes, not an error.
std::string file_sha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256 h;
  std::vector<uint8_t> buf(1 << 20);
  while (in) {
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and ends the loop, but its bytes still count: gcount()
    // says how many of the buffer are fresh.
    h.update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(in.gcount())));
  }
  return h.hex_digest();
}

std::string read_proc(pid_t pid, const char* what) { return vl::test::read_proc_file(pid, what); }

// The pids of this process's children whose command line starts with name.
std::vector<pid_t> children_named(const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string base = e.path().filename().string();
    if (base.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(base);
    const std::string stat = read_proc(pid, "stat");
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one. In "42 (a) b) S 7" it is at index 8, and the text from
    // index 10 gives state S and parent 7.
    const size_t close = stat.rfind(')');
    // Without this check, npos + 2 would wrap round to 1 and the parse would start inside
    // unrelated text.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // cmdline begins with the program path as it was invoked. A child that has exited but is not
    // yet reaped has an empty one, so it is not counted.
    if (ppid == ::getpid() && read_proc(pid, "cmdline").starts_with(name)) out.push_back(pid);
  }
  return out;
}

// GoogleTest builds a new fixture object for every test, so no folder, event or job carries over
// from one test to the next.
class BitLockerDecrypt : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a missing tool shows up as a failure
  // and not as a skipped test.
  void SetUp() override { ASSERT_TRUE(vl::test::have_tool("dislocker-file")) << "dislocker-file is not installed"; }
  vl::test::BitLockerImage image(const std::string& name) {
    auto img = vl::test::extract_bitlocker_image(src_.path(), name);
    // The ASSERT macros return without a value and cannot be used in a function that returns an
    // image, so the test goes on with an empty path after this failure.
    EXPECT_FALSE(img.path.empty()) << "the BitLocker fixture archive is missing: " << vl::test::bitlocker_archive();
    return img;
  }
  // Members are destroyed in reverse order: the folders come first here so that they outlast this
  // fixture's hold on the app. The sink must also precede app_, whose initializer uses it.
  TempDir src_, dest_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  AppPtr app_ = new_app(nullptr, std::nullopt, sink_);
};

TEST_F(BitLockerDecrypt, DecryptsRealVolumesToTheirKnownImages) {
  for (const char* name : {"bitlk-aes-xts-128", "bitlk-aes-cbc-128-4k", "bitlk-togo-aes-cbc-128"}) {
    SCOPED_TRACE(name);
    auto img = image(name);
    // Taken before the job starts, so that the comparison at the end covers everything the job did
    // to the source.
    const std::string source_sha = file_sha256(img.path);
    // Typed with spaces for dashes, as users do.
    std::string typed = img.recovery_password;
    std::replace(typed.begin(), typed.end(), '-', ' ');
    auto id = start_bitlocker_decrypt_core(app_, {img.path, typed, dest_.path()});
    ASSERT_TRUE(id) << id.error().message;
    const JobStatus done = sink_->wait_done(*id);
    ASSERT_EQ(done.state, JobState::Done) << done.error.value_or("");
    const std::string out = dest_ / ("BitLocker-" + std::string(name) + "-decrypted.img");
    ASSERT_EQ(done.output_path, out);
    EXPECT_EQ(file_sha256(out), img.decrypted_sha256);
    EXPECT_EQ(file_sha256(img.path), source_sha);  // the volume was only read
    EXPECT_EQ(done.kind, JobKind::Decrypt);
    std::filesystem::remove(out);
  }
}

TEST_F(BitLockerDecrypt, WrongRecoveryPasswordFailsWithoutImageOrSecret) {
  auto img = image("bitlk-aes-xts-128");
  // Every block is a multiple of 11 (000022 is 2 × 11, 000077 is 7 × 11), as the recovery password
  // format demands. The call therefore accepts it, and the failure comes from the job.
  const std::string wrong = "000000-000011-000022-000033-000044-000055-000066-000077";
  auto id = start_bitlocker_decrypt_core(app_, {img.path, wrong, dest_.path()});
  ASSERT_TRUE(id);
  const JobStatus done = sink_->wait_done(*id);
  EXPECT_EQ(done.state, JobState::Failed);
  ASSERT_TRUE(done.error);
  EXPECT_TRUE(done.error->starts_with("bitlocker.decrypt_failed: ")) << *done.error;
  ASSERT_TRUE(done.failure);
  EXPECT_EQ(done.failure->kind, ErrorKind::SourceReadError);
  // Single blocks are searched for, because even a part of the password in the message would be a
  // leak.
  for (const char* block : {"000011", "000022", "000077"}) EXPECT_EQ(done.error->find(block), std::string::npos);
  EXPECT_FALSE(done.output_path);
  // Nothing waits between the done event and this check, so a partial image must be gone before
  // the job reports its end.
  EXPECT_TRUE(std::filesystem::is_empty(dest_.path()));
}

TEST_F(BitLockerDecrypt, CancelEndsTheToolAndLeavesNoImage_SecretNeverInItsArgumentsOrEnvironment) {
  auto img = image("bitlk-aes-cbc-elephant-128");
  auto id = start_bitlocker_decrypt_core(app_, {img.path, img.recovery_password, dest_.path()});
  ASSERT_TRUE(id);
  std::vector<pid_t> tools;
  // Polls for up to 500 × 10 ms, about five seconds, and stops at the first sighting: the tool has
  // to be caught while it is still running.
  for (int i = 0; i < 500 && tools.empty(); ++i) {
    tools = children_named("/usr/bin/dislocker-file");
    if (tools.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(tools.empty());
  std::string digits = img.recovery_password;
  std::erase(digits, '-');
  for (pid_t pid : tools) {
    for (const char* what : {"cmdline", "environ"}) {
      const std::string text = read_proc(pid, what);
      // The first block reads the same with or without dashes, and the next check looks for the
      // second. For "111111-222222-..." the searches are for "111111" and "222222", so either
      // spelling would be found.
      EXPECT_EQ(text.find(img.recovery_password.substr(0, 6)), std::string::npos) << what;
      EXPECT_EQ(text.find(digits.substr(6, 6)), std::string::npos) << what;
    }
  }
  ASSERT_TRUE(cancel_job(*app_, *id));
  const JobStatus done = sink_->wait_done(*id);
  EXPECT_EQ(done.state, JobState::Cancelled);
  EXPECT_FALSE(done.output_path);
  EXPECT_TRUE(std::filesystem::is_empty(dest_.path()));
  EXPECT_TRUE(children_named("/usr/bin/dislocker-file").empty());
}

TEST_F(BitLockerDecrypt, RefusalsStartNothing) {
  auto img = image("bitlk-aes-xts-128");
  struct Case {
    DecryptRequest request;
    std::string code;
  };
  // Each case spoils one field and keeps the other two valid, so the code returned can be traced
  // to that field.
  const Case cases[] = {
      {{"E:", img.recovery_password, dest_.path()}, "bitlocker.bad_drive_letter"},
      {{img.path, "12345", dest_.path()}, "bitlocker.recovery_key_format"},
      {{img.path, img.recovery_password, "relative/dir"}, "bitlocker.destination_rejected"},
  };
  for (const auto& c : cases) {
    auto r = start_bitlocker_decrypt_core(app_, c.request);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().message, c.code);
  }
  EXPECT_TRUE(list_jobs_sorted(*app_).empty());
}

TEST_F(BitLockerDecrypt, AToolThatCannotStartIsTheCallsErrorAndLeavesNoJobOrFile) {
  auto img = image("bitlk-aes-xts-128");
  // Found, but not a program the system can run.
  const std::string tool = src_ / "dislocker-file";
  test::write_text(tool, "not a program");
  // With no execute bit set, even root cannot run the file, so the spawn fails whichever user runs
  // the test.
  std::filesystem::permissions(tool, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  vl::test::EnvGuard path("VELLARN_DISLOCKER_PATH", tool);
  auto id = start_bitlocker_decrypt_core(app_, {img.path, img.recovery_password, dest_.path()});
  ASSERT_FALSE(id);
  // The prefix is the one a failed job reports, but here it arrives as the call's own error, with
  // no job to carry it.
  EXPECT_TRUE(id.error().message.starts_with("bitlocker.decrypt_failed: spawn failed")) << id.error().message;
  EXPECT_EQ(id.error().kind, ErrorKind::EngineUnavailable);
  EXPECT_TRUE(list_jobs_sorted(*app_).empty());
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dest_.path()));
}

// A job whose worker runs until it is let go.
struct HeldJob {
  std::string id;
  // If the last owner goes without setting a value, the promise is broken and the future still
  // becomes ready, so a waiting worker is let go when a test returns early.
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
};
HeldJob start_held_scan(const AppPtr& app, const std::string& source) {
  HeldJob held;
  // A shared future can be copied, which keeps the lambda that captures it copyable too.
  auto gate = held.release->get_future().share();
  auto id = start_job(app, JobKind::Scan, source, std::nullopt, [gate](const AppPtr& a, const JobPtr& j) {
    gate.wait();
    finish_job(*a, *j, JobState::Done);
  });
  EXPECT_TRUE(id);
  held.id = id.value_or("");
  return held;
}

TEST(BitLockerMappings, ClosedOnceNoJobReadsTheUnlockedVolume) {
  TempDir dir;
  // A cryptsetup that notes what it was asked to do.
  const std::string tool = dir / "cryptsetup", log = dir / "cryptsetup.log";
  // Appends one line of arguments per call, so the log shows both how often the tool ran and in
  // what order.
  test::write_text(tool, "#!/bin/sh\necho \"$@\" >> '" + log + "'\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  vl::test::EnvGuard path("VELLARN_CRYPTSETUP_PATH", tool);
  // No log file means the tool has not been called, which reads as empty text.
  auto closes = [&] { return std::filesystem::exists(log) ? test::read_text(log) : std::string(); };

  const std::string mapped = dir / "vl-bitlk-card", alias = dir / "dm-7";
  test::write_text(mapped, "");
  std::filesystem::create_symlink(mapped, alias);
  auto sink = std::make_shared<RecordingSink>();
  auto app = new_app(nullptr, std::nullopt, sink);
  app->remember_unlocked_mapping(mapped, "/dev/sdz1");

  // Two jobs read the unlocked volume, one of them under another name of it; a third reads
  // something else.
  HeldJob scan = start_held_scan(app, mapped);
  HeldJob recover = start_held_scan(app, alias);
  HeldJob other = start_held_scan(app, dir / "other.img");
  other.release->set_value();
  sink->wait_done(other.id);
  scan.release->set_value();
  sink->wait_done(scan.id);
  // A close may come after the done event, so an early one gets 200 ms to show up. The recover job
  // still holds the volume through its alias, so none is expected.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(closes(), "");
  EXPECT_EQ(app->unlocked_volume_of(mapped), "/dev/sdz1");

  recover.release->set_value();
  sink->wait_done(recover.id);
  for (int i = 0; i < 500 && closes().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Comparing the whole log also proves that the volume was closed once, not once per job that had
  // read it.
  EXPECT_EQ(closes(), "close " + mapped + "\n");
  EXPECT_FALSE(app->unlocked_volume_of(mapped));

  // Unlocked again: what is still open at exit is closed then.
  app->remember_unlocked_mapping(mapped, "/dev/sdz1");
  close_unlocked_volumes(*app);
  // The log still holds the first close, so the second line is the new one. It is read without
  // polling: the close has to be complete when the call returns.
  EXPECT_EQ(closes(), "close " + mapped + "\nclose " + mapped + "\n");
  EXPECT_FALSE(app->unlocked_volume_of(mapped));
}

TEST(BitLockerNames, NextFreeImageName) {
  TempDir dir;
  EXPECT_EQ(decrypted_image_path(dir.path(), "sdb1"), dir / "BitLocker-sdb1-decrypted.img");
  test::write_text(dir / "BitLocker-sdb1-decrypted.img", "");
  test::write_text(dir / "BitLocker-sdb1-decrypted (2).img", "");
  // The plain name counts as the first, so numbering starts at (2). With both taken, the result is
  // (3), and empty files count as taken.
  EXPECT_EQ(decrypted_image_path(dir.path(), "sdb1"), dir / "BitLocker-sdb1-decrypted (3).img");
}

TEST(Maintenance, DriveLetters) {
  for (const char* t : {"e", "E:", "E:\\", " e:/ "}) EXPECT_EQ(parse_drive_letter(t), 'E') << t;
  for (const char* t : {"EF", "1:", "", ":"}) EXPECT_FALSE(parse_drive_letter(t)) << t;
}

TEST(Maintenance, PendingRecoveryOfAScan) {
  auto app = new_app(nullptr, std::nullopt, nullptr);
  auto scan = new_job("scan-1", JobKind::Scan, "/dev/sdz1", std::nullopt);
  scan->status.candidates_found = 3;
  scan->status.state = JobState::Done;
  register_job(*app, scan);
  // The job was registered with the path in lower case, so this also shows that letter case is
  // ignored when sources are compared.
  EXPECT_TRUE(recovery_pending_for_source(*app, "/DEV/SDZ1"));
  EXPECT_FALSE(recovery_pending_for_source(*app, "/dev/sdz2"));
  auto recover = new_job("recover-1", JobKind::Recover, "/dev/sdz1", std::string("scan-1"));
  recover->status.state = JobState::Failed;  // any recovery of the scan counts
  register_job(*app, recover);
  EXPECT_FALSE(recovery_pending_for_source(*app, "/dev/sdz1"));
}

TEST(Maintenance, RetrimGuardsAndTrimsAMountedVolume) {
  TempDir dir;
  auto app = new_app(nullptr, std::nullopt, nullptr);
  // The arguments are nonsense, yet the error is about the setting: it is checked before they are
  // looked at.
  auto off = run_ssd_retrim(*app, "malformed", "malformed");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "advanced maintenance is disabled in settings");

  Settings on;
  on.advancedMaintenance = true;
  ASSERT_TRUE(update_settings(*app, on));

  // A loop-mounted ext4 volume.
  const std::string image = dir / "vol.img", mnt = dir / "mnt";
  std::filesystem::create_directory(mnt);
  ASSERT_TRUE(vl::test::run_quiet("mkfs.ext4 -q -F '" + image + "' 32M >/dev/null 2>&1"));
  ASSERT_TRUE(vl::test::run_quiet("mount -o loop '" + image + "' '" + mnt + "' 2>/dev/null"))
      << "this test mounts a loop device (root and the loop driver)";
  // Declared after dir and so destroyed before it: the volume is detached before the folder is
  // removed, also when an ASSERT leaves the test early. Otherwise the removal would descend into
  // the mounted volume.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};

  auto mismatch = run_ssd_retrim(*app, mnt, dir.path());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "confirmation does not match the drive letter");
  auto not_mount = run_ssd_retrim(*app, "relative", "relative");
  ASSERT_FALSE(not_mount);
  EXPECT_EQ(not_mount.error().message, "drive letter required");

  // A scan of the volume's device with findings and no recovery blocks the trim.
  std::string device;
  {
    std::ifstream mounts("/proc/self/mounts");
    std::string src, at, rest;
    // Reading the rest of the line puts the next extraction at the start of a new mount entry.
    while (mounts >> src >> at && std::getline(mounts, rest))
      if (at == mnt) device = src;
  }
  ASSERT_FALSE(device.empty());
  auto scan = new_job("scan-9", JobKind::Scan, device, std::nullopt);
  scan->status.candidates_found = 1;
  scan->status.state = JobState::Done;
  register_job(*app, scan);
  // The trailing slash does not count as a mismatch, so the call gets as far as the pending scan.
  auto blocked = run_ssd_retrim(*app, mnt + "/", mnt);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ErrorKind::TargetUnstable);
  EXPECT_NE(blocked.error().message.find("scan scan-9 on this drive"), std::string::npos);

  // A recovery that names scan-9 settles it. Otherwise it would go on blocking, and the refusals
  // below could name it instead of their own scan.
  register_job(*app, new_job("recover-9", JobKind::Recover, device, std::string("scan-9")));

  // Scans that read the same data under other names block it too: the device through an
  // alias path, the loop device's backing image, and an image file stored on the volume.
  const std::string alias = dir / "alias-dev";
  std::filesystem::create_symlink(device, alias);
  const std::string stored = mnt + "/stored.img";
  { std::ofstream(stored) << "image"; }
  int n = 10;
  for (const std::string& source : {alias, image, stored}) {
    SCOPED_TRACE(source);
    const std::string id = "scan-" + std::to_string(n++);
    auto other = new_job(id, JobKind::Scan, source, std::nullopt);
    other->status.candidates_found = 3;
    other->status.state = JobState::Done;
    register_job(*app, other);
    auto refused = run_ssd_retrim(*app, mnt, mnt);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("scan " + id + " on this drive"), std::string::npos) << refused.error().message;
    // Settles this round's scan, so the next refusal can come only from the next source, and the
    // final trim is not held up.
    register_job(*app, new_job("recover-" + id, JobKind::Recover, source, id));
  }
  // A scan of an unrelated image does not.
  const std::string elsewhere = dir / "other.img";
  { std::ofstream(elsewhere) << "other"; }
  auto unrelated = new_job("scan-20", JobKind::Scan, elsewhere, std::nullopt);
  unrelated->status.candidates_found = 3;
  unrelated->status.state = JobState::Done;
  register_job(*app, unrelated);

  // The unrelated scan still has findings and no recovery, so success here shows that it was not
  // matched to this volume.
  auto trimmed = run_ssd_retrim(*app, mnt, mnt + "/");
  ASSERT_TRUE(trimmed) << trimmed.error().message;
  EXPECT_EQ(trimmed->action, "retrim");
  EXPECT_NE(trimmed->output.find("bytes trimmed"), std::string::npos);
}

}  // namespace
}  // namespace vl::app
