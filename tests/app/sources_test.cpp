#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "app/destination.h"
#include "app/jobs.h"
#include "app/progress.h"
#include "app/sources.h"
#include "app_test_support.h"
#include "engine/registry.h"
#include "engine/runner.h"
#include "machine_support.h"
#include "platform/identity.h"
#include "storage/partition_fixture.h"
#include "storage/raid_generator.h"
#include "storage/raid_md_writer.h"

namespace vl::app {
namespace {

using test::TempDir;
using M = std::vector<std::optional<std::string>>;

// The byte after the seven-byte prefix must start a character. 0xC3 begins a two-byte UTF-8
// character and passes, while a lone 0xA9 is a continuation byte, so the prefix would end inside a
// character and is refused. The bare prefix counts as virtual, and backslashes do not stand in for
// slashes.
TEST(VirtualSourceIdTest, PrefixIgnoresAsciiCaseAndNeedsACharacterBoundary) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"raid://", true},          {"RAID://raid-1-1", true}, {"Raid://x", true},
      {"raid:/", false},          {"raid:\\\\x", false},     {"/dev/sda", false},
      {"raid://\xC3\xA9", true},  {"raid://\xA9", false},    {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_virtual_source_id(text), expected) << text;
}

TEST(RaidMembersTest, ValidationOrderAndRefusals) {
  // Turns a validation into text: empty for an accepted list, otherwise the error message, which
  // here is one of the codes.
  const auto refusal = [](const M& members) -> std::string {
    auto r = validate_raid_members(members);
    return r ? "" : r.error().message;
  };
  EXPECT_EQ(refusal({"E:/img/a.img", "/x/b.img"}), "");
  // Members are compared with letter case and slash direction ignored, so both spellings name the
  // same image. Spaces are not trimmed for this comparison, as the next line shows.
  EXPECT_EQ(refusal({"E:/img/a.img", "e:\\IMG\\A.IMG"}), codes::kRaidDuplicateMember);
  EXPECT_EQ(refusal({"E:/img/a.img", " E:/img/a.img"}), "") << "a leading space makes another path";
  EXPECT_EQ(refusal({"a", " \t "}), codes::kRaidMemberPathEmpty);
  EXPECT_EQ(refusal({"a", "\xE2\x80\x83"}), codes::kRaidMemberPathEmpty) << "EM SPACE is white space";
  EXPECT_EQ(refusal({"a", "RAID://raid-1-1"}), codes::kRaidNestedUnsupported);
  // An empty slot stands for a missing disk. It is neither an empty path nor a duplicate.
  EXPECT_EQ(refusal({"a", std::nullopt, "b"}), "");
  EXPECT_EQ(refusal({}), codes::kRaidMemberCountInvalid);
  M many;
  // 33 members are one too many: further down, a list of 32 slots with the last one missing is
  // accepted.
  for (int i = 0; i < 33; ++i) many.emplace_back(std::to_string(i) + ".img");
  EXPECT_EQ(refusal(many), codes::kRaidMemberCountInvalid);
  many.back() = "   ";
  EXPECT_EQ(refusal(many), codes::kRaidMemberPathEmpty) << "a path fault is reported before the count";
  many.pop_back();
  many.back() = std::nullopt;
  EXPECT_EQ(refusal(many), "");
  for (const auto& r : {validate_raid_members({}), validate_raid_members({"x", "x"})})
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
}

TEST(RaidMembersTest, DisplayNames) {
  RaidConfig c;
  // The missing second member still counts, hence "4 disks": the name gives the width of the set,
  // not the number of disks at hand.
  c.members = {"a", std::nullopt, "c", "d"};
  c.geometry.level = RaidLevel::Raid5;
  EXPECT_EQ(raid_display_name(c), "RAID 5 \u00B7 4 disks");
  c.geometry.level = RaidLevel::Jbod;
  EXPECT_EQ(raid_display_name(c), "JBOD \u00B7 4 disks");
  // A label replaces the whole generated name, level and disk count included.
  c.label = "Office NAS";
  EXPECT_EQ(raid_display_name(c), "Office NAS");
}

// Three RAID 5 members with md 1.2 superblocks, written as image files.
struct MdSet {
  TempDir dir;
  std::vector<std::string> paths;
  std::vector<uint8_t> data;
  RaidConfig config;

  // content: the volume to lay out (random bytes when empty).
  explicit MdSet(const std::vector<uint8_t>& content = {}) {
    const size_t chunk = 64 * 1024, offset = 1 << 20;
    // Each RAID 5 row over three members holds two data chunks and one of parity, so a row carries
    // 128 KiB. The added row takes a last partial one: 8 MiB of content gives 64 + 1 = 65 rows.
    // Without content, 8 rows carry 1 MiB.
    const size_t rows = content.empty() ? 8 : content.size() / (2 * chunk) + 1;
    const auto g = vl::test::generate_raid(RaidLevel::Raid5, RaidLayout::LeftSymmetric, 3, chunk, rows, 2, {}, content);
    data = g.data;
    // The loop index is the md role, so paths, config.members and the superblocks all agree on the
    // order. Tests compare these lists directly and depend on it.
    for (uint32_t role = 0; role < 3; ++role) {
      // Each image is 1 MiB of zeros followed by the member's chunks. The superblock goes into
      // that front area and so overwrites no data.
      std::vector<uint8_t> m(offset + g.members[role].size());
      std::copy(g.members[role].begin(), g.members[role].end(), m.begin() + offset);
      vl::test::MdHeader md;
      md.role = role;
      // The superblock counts in 512-byte sectors: 1,048,576 / 512 = 2048. The geometry below
      // gives the same offset in bytes, and the two must be changed together.
      md.data_offset_sectors = offset / 512;
      vl::test::write_md_superblock(m, md);
      paths.push_back(dir / ("member" + std::to_string(role) + ".img"));
      test::write_text(paths.back(), std::string(m.begin(), m.end()));
      config.members.emplace_back(paths.back());
    }
    // The same layout written down by hand. It serves as the known answer for detection and as a
    // ready definition for tests that skip detection.
    config.geometry.level = RaidLevel::Raid5;
    config.geometry.layout = RaidLayout::LeftSymmetric;
    config.geometry.stripeSize = chunk;
    config.geometry.offsets = {offset, offset, offset};
  }
};

TEST(VirtualRaidTest, DetectDefineResolveAndRead) {
  MdSet set;
  // No engines, data folder or sink: detecting, defining and reading a set need none of them.
  auto app = new_app(nullptr, std::nullopt, nullptr);

  // The detector finds the layout from the superblocks and names the members by path.
  auto detected = detect_raid(*app, set.paths, vl::CancelFlag());
  ASSERT_TRUE(detected) << detected.error().message;
  ASSERT_FALSE(detected->configs.empty());
  const RaidConfig& suggested = detected->configs[0];
  // The paths were passed in role order, so equal lists mean that each image was put in its right
  // slot, not only that all were found.
  EXPECT_EQ(suggested.members, set.config.members);
  EXPECT_EQ(suggested.geometry.level, RaidLevel::Raid5);
  EXPECT_EQ(suggested.geometry.stripeSize, set.config.geometry.stripeSize);
  EXPECT_FALSE(suggested.label);

  auto defined = define_raid(*app, suggested, vl::CancelFlag());
  ASSERT_TRUE(defined) << defined.error().message;
  EXPECT_TRUE(defined->path.starts_with("raid://raid-")) << defined->path;
  EXPECT_EQ(defined->displayName, "RAID 5 \u00B7 3 disks");
  // At least, not exactly: the volume has to hold all the data laid out on it and may be larger.
  EXPECT_GE(defined->size, set.data.size());

  // Identical again: the same id. With a label: a new id, the old one still valid.
  EXPECT_EQ(define_raid(*app, suggested, vl::CancelFlag())->path, defined->path);
  RaidConfig labelled = suggested;
  labelled.label = "NAS";
  auto relabelled = define_raid(*app, labelled, vl::CancelFlag());
  ASSERT_TRUE(relabelled);
  EXPECT_NE(relabelled->path, defined->path);
  EXPECT_EQ(relabelled->displayName, "NAS");

  // Resolved under any ASCII case, the set reads back the data laid out on the members.
  std::string upper = defined->path;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& id : {defined->path, upper}) {
    auto source = resolve_source(*app, id);
    ASSERT_TRUE(source) << source.error().message;
    std::vector<uint8_t> bytes(set.data.size());
    ASSERT_TRUE(read_exact_at(**source, 0, bytes));
    EXPECT_EQ(bytes, set.data);
  }
  // A virtual id expands to its members' paths, in member order and under any case. These are the
  // paths a destination has to be judged against.
  EXPECT_EQ(source_safety_paths(*app, upper), set.paths);
  EXPECT_FALSE(path_on_source_volume(*app, defined->path, set.dir.path())) << "image members never count";
}

// A FAT volume striped over md members: the definition's probe finds the file system, and a
// scan job over the virtual source lists the files copied into the volume.
TEST(VirtualRaidTest, DefinedFromMdMembersAndScannedAsAJob) {
  const auto images = vl::test::raid_volume_images();
  if (images.empty()) GTEST_SKIP() << "mkfs tools missing";
  MdSet set(vl::test::read_whole_file(images / "fat.img"));
  auto sink = std::make_shared<test::RecordingSink>();
  // Unlike the tests around it, this one needs engines for the scan and a sink to wait on for the
  // job's end.
  auto app = new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()), std::nullopt,
                     sink);
  auto defined = define_raid(*app, set.config, vl::CancelFlag());
  ASSERT_TRUE(defined) << defined.error().message;
  ASSERT_FALSE(defined->filesystems.empty());

  auto id = start_job(app, JobKind::Scan, defined->path, std::nullopt, [](const AppPtr& a, const JobPtr& job) {
    // The job looks its source up again from the stored id, so the virtual set has to stay defined
    // in the app until the job gets here.
    auto source = resolve_source(*a, job->source_path);
    if (!source) {
      // Both ways out of the body call finish_job. Without it the job would never reach a final
      // state, and wait_done below has nothing else to wait for.
      finish_job(*a, *job, JobState::Failed, [&](JobStatus& s) { s.error = source.error().message; });
      return;
    }
    auto reporter = scan_progress_callback(*a, *job);
    ScanOptions options;
    options.include_live = true;
    engine::RunnerOptions runner;
    // Candidates go to the job while the engines run, so the total is read from the job afterwards
    // and not from the run's result.
    runner.unmerged = scan_candidate_sink(job);
    auto result = engine::run_engines(*a->engines, **source, options, *reporter, job->cancel, runner);
    const size_t found = job_candidate_count(*job);
    finish_job(*a, *job, JobState::Done, [&](JobStatus& s) {
      s.summaries = std::move(result.summaries);
      s.engine_failures = std::move(result.failures);
      s.candidates_found = found;
    });
  });
  ASSERT_TRUE(id);
  const JobStatus done = sink->wait_done(*id);
  ASSERT_EQ(done.state, JobState::Done) << done.error.value_or("");
  EXPECT_TRUE(done.engine_failures.empty());
  EXPECT_GT(done.candidates_found, 100u);
  bool pdf = false;
  for (const auto& c : job_candidates_snapshot(*app->find_job(*id))) {
    std::string name = c.original_name.value_or("");
    // FAT keeps short names in upper case, so the file may be listed as "A.PDF".
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Carving can find a PDF by its signature alone. Only an entry with this name from another
    // engine shows that the file system on the striped volume was really read.
    pdf = pdf || (name == "a.pdf" && c.engine_id != "native.carve");
  }
  EXPECT_TRUE(pdf) << "the file system's own entry for docs/a.pdf";
}

TEST(VirtualRaidTest, RefusalsStoreNothing) {
  auto app = new_app(nullptr, std::nullopt, nullptr);
  const auto unknown = resolve_source(*app, "raid://raid-1-99");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), DomainError(ErrorKind::InvalidData, std::string(codes::kVirtualSourceUnknown)));
  // An unknown id cannot be expanded, so it comes back as its own single path and not as an empty
  // list.
  EXPECT_EQ(source_safety_paths(*app, "raid://raid-1-99"), std::vector<std::string>{"raid://raid-1-99"});

  RaidConfig missing_file;
  missing_file.members = {"/nonexistent/a.img", "/nonexistent/b.img"};
  EXPECT_FALSE(define_raid(*app, missing_file, vl::CancelFlag()));
  RaidConfig nested;
  nested.members = {"/x", "raid://raid-1-1"};
  EXPECT_FALSE(define_raid(*app, nested, vl::CancelFlag()));
  // Checked after both failed definitions, one with absent files and one with a nested set, so
  // neither may leave an entry behind.
  EXPECT_TRUE(app->virtual_sources().empty());
  // Detection refuses duplicates as well: the two paths differ only in case.
  EXPECT_FALSE(detect_raid(*app, {"/x", "/X"}, vl::CancelFlag()));
}

TEST(DestinationCoreTest, ChoosesWhatTheDestinationIsComparedWith) {
  // The app keeps a pointer to this machine through its environment. Declared first, the machine
  // is destroyed last.
  auto host = test::scripted_machine();
  auto app = new_app(nullptr, std::nullopt, nullptr, AppEnvironment{&host, {}});
  RaidConfig set;
  set.members = {"/dev/sdb", std::nullopt, "/dev/sdc"};
  // Stored directly, without define_raid, so no member has to be opened. The slot left empty must
  // not disturb the comparison.
  store_virtual_source(*app, "raid://raid-9-1", set);

  struct Case {
    std::string source, destination;
    bool allow_same_disk;
    bool ok;
    std::optional<ErrorKind> code;
    std::optional<std::string> reason;
  };
  // /mnt/usb is on sdb and /mnt/other is not, so the set's two refusals come from different
  // members: sdb for the first, sdc for the second. /home/u/out clashes with neither and passes
  // with a note. For the ordinary sources, allow_same_disk is true in the first case and still
  // does not lift the refusal, because the volume itself is the same.
  const std::vector<Case> cases = {
      // An undefined virtual id has no members to judge by.
      {"raid://raid-9-7", "/home/u/out", false, false, ErrorKind::DestinationInvalid,
       "virtual_source_has_no_members"},
      // One member on the destination's disk is enough to refuse; the others do not mask it.
      {"RAID://RAID-9-1", "/mnt/usb/out", false, false, ErrorKind::DestinationSameVolume, std::nullopt},
      {"raid://raid-9-1", "/mnt/other/out", false, false, ErrorKind::DestinationSameVolume, std::nullopt},
      {"raid://raid-9-1", "/home/u/out", false, true, std::nullopt, "checked_against_all_virtual_members"},
      // Ordinary sources.
      {"/dev/sdb1", "/mnt/usb/out", true, false, ErrorKind::DestinationSameVolume, std::nullopt},
      {"/dev/sdb", "/mnt/usb/out", false, false, ErrorKind::DestinationSameVolume, std::nullopt},
      {"/dev/sdb1", "/home/u/out", false, true, std::nullopt, std::nullopt},
      {"/dev/sdb1", "/usr/share", false, false, ErrorKind::DestinationInvalid, "destination_system_folder"},
      {"/dev/sdb1", "/home/u/missing", false, false, ErrorKind::DestinationInvalid, "destination_not_a_directory"},
      {"/home/u/disk.img", "/home/u/out", false, true, std::nullopt, std::nullopt},
      // A shadow-copy path is compared with itself (Linux has no origin volume to look up),
      // and a path whose volume cannot be known is refused.
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3", "/home/u/out", false, false,
       ErrorKind::DestinationInvalid, "volume_identity_unknown"},
  };
  for (const auto& c : cases) {
    const auto v = check_destination_core(*app, c.source, c.destination, c.allow_same_disk);
    EXPECT_EQ(v.ok, c.ok) << c.source << " -> " << c.destination;
    EXPECT_EQ(v.code, c.code) << c.source << " -> " << c.destination;
    // The reason is looked for among the warnings, which accepted verdicts carry too: the RAID
    // case that passes has one.
    if (c.reason) {
      EXPECT_NE(std::find(v.warnings.begin(), v.warnings.end(), *c.reason), v.warnings.end())
          << c.source << " -> " << c.destination;
    }
  }
  // No free space is reported for the caller to weigh against what it will write.
  const auto full = check_destination_core(*app, "/dev/sdb1", "/mnt/other/full", false);
  EXPECT_TRUE(full.ok);
  EXPECT_EQ(full.free_bytes, 0u);
}

}  // namespace
}  // namespace vl::app

namespace vl::app {
namespace {

// The block device node holding a folder on this machine, when it has one.
std::optional<std::string> device_node_of(const std::string& folder) {
  // Finds the node by device number: sysfs has a folder for each block device, and its uevent file
  // names the node. "DEVNAME=sda1" loses its first 8 characters and becomes "/dev/sda1". Where the
  // folder lies on no block device, such as tmpfs, the file does not open, the loop never runs and
  // the result is empty.
  const auto volume = platform::volume_of_file_path(platform::system_storage(), folder);
  if (!volume.device) return std::nullopt;
  std::ifstream uevent("/sys/dev/block/" + volume.device->text() + "/uevent");
  std::string line;
  while (std::getline(uevent, line)) {
    if (line.starts_with("DEVNAME=")) {
      const std::string node = "/dev/" + line.substr(8);
      // The kernel may know a device that has no node here, as in a container, so the path is
      // returned only if it exists.
      if (std::filesystem::exists(node)) return node;
    }
  }
  return std::nullopt;
}

TEST(DestinationCoreTest, RealMachineMounts) {
  TempDir dir;
  auto app = new_app(nullptr, std::nullopt, nullptr);
  // Written before the first stat below, because creating a file changes the folder's modification
  // time too.
  test::write_text(dir / "disk.img", std::string(4096, '\0'));
  {
    // The page asks while the user types: asking writes nothing into the folder (a file made
    // and removed again would move the folder's modification time).
    struct stat before {}, after {};
    ASSERT_EQ(::stat(dir.path().c_str(), &before), 0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(check_destination_core(*app, dir / "disk.img", dir.path(), false).ok)
          << "an image file may be recovered next to itself";
    }
    ASSERT_EQ(::stat(dir.path().c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
  EXPECT_FALSE(check_destination_core(*app, dir / "disk.img", "/usr", false).ok);
  EXPECT_FALSE(check_destination_core(*app, dir / "disk.img", dir / "missing", false).ok);
  {
    // A folder no file can be created in (immutable for root, read-only modes for anyone
    // else); the probe leaves nothing behind.
    const std::filesystem::path locked = dir / "locked";
    std::filesystem::create_directory(locked);
    // Root is not held back by mode bits, so a read-only mode would prove nothing for it; the
    // immutable flag stops root as well.
    const bool root = ::geteuid() == 0;
    const std::string quoted = "'" + locked.string() + "'";
    if (root) {
      ASSERT_TRUE(vl::test::run_quiet("chattr +i " + quoted)) << "chattr is needed (e2fsprogs)";
    } else {
      std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    // The verdict is taken while the folder is locked, but checked only after unlocking. A failed
    // check can then never leave behind an immutable folder that the temporary directory could not
    // remove.
    const auto v = check_destination_core(*app, dir / "disk.img", locked, false);
    if (root) {
      EXPECT_TRUE(vl::test::run_quiet("chattr -i " + quoted));
    }
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.warnings, std::vector<std::string>{"destination_not_writable"});
    EXPECT_TRUE(std::filesystem::is_empty(locked));
  }

  const auto node = device_node_of(dir.path());
  if (!node) GTEST_SKIP() << "the temporary folder lies on no block device here";
  // Same-disk use is allowed here and the answer is still no: the folder lies on the very volume
  // to be recovered. Unlike the image file above, a device node as the source does count as the
  // folder's volume.
  const auto v = check_destination_core(*app, *node, dir.path(), true);
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.same_volume, true);
  EXPECT_TRUE(path_on_source_volume(*app, *node, dir.path()));
}

}  // namespace
}  // namespace vl::app
