// The PhotoRec adapter: report parsing and staged-file import on hand-made folders, and
// real PhotoRec runs over an image holding files planted at known offsets.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "engine/adapters/photorec.h"
#include "engine/adapters/tools.h"
#include "engine/copy_out.h"
#include "engine/native/carve.h"
#include "engine/registry.h"
#include "engine/runner.h"
#include "fs/fs_fixture_util.h"
#include "storage/source.h"
#include "support/memory_source.h"

namespace vl {
namespace {
namespace fsys = std::filesystem;
using engine::adapters::PhotorecEngine;

// Reads the file in binary, byte for byte. One that cannot be opened gives an empty string and no
// error, which processes_mentioning relies on when a process ends between the listing of /proc and
// the read.
std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// PhotoRec's name for a file starting at sector: "f" and seven or more digits.
std::string fmt_sector(uint64_t sector) {
  // Sector 1000 gives f0001000, and a number of eight digits or more is kept whole. The size is
  // tested before the subtraction because sizes are unsigned: 7 - 8 would wrap to a huge count of
  // zeros.
  std::string digits = std::to_string(sector);
  return "f" + std::string(digits.size() < 7 ? 7 - digits.size() : 0, '0') + digits;
}

// A temporary folder for one scope, removed with its contents at the end. Pass it by reference: a
// copy would hold the same path, and its destructor would delete the folder while the test still
// uses it.
struct Staging {
  Staging() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer that ends in
    // them.
    std::string t = (fsys::temp_directory_path() / "vl-photorec-XXXXXX").string();
    root = ::mkdtemp(t.data());
  }
  ~Staging() {
    // With an error code, remove_all reports a failed removal through it instead of throwing a
    // filesystem error, which must not leave a destructor.
    std::error_code ec;
    fsys::remove_all(root, ec);
  }
  fsys::path folder(const std::string& name) const {
    fsys::create_directories(root / name);
    return root / name;
  }
  fsys::path root;
};

// Calls the import step directly, without starting a process. The run id "run-x" shows up in the
// candidate ids, as in photorec:run-x/f0001000.jpg. Candidates are kept in the order they are
// delivered.
std::vector<RecoveryCandidate> import(const Staging& s, const BlockSource& source, const ScanOptions& options) {
  std::vector<RecoveryCandidate> out;
  PhotorecEngine::import_run_folder(s.root.string(), "run-x", source, options,
                                    [&](RecoveryCandidate c) { out.push_back(std::move(c)); });
  return out;
}

// Bad input costs as little as possible: an unreadable run or size loses that value alone, while
// an object without a name or a closing tag is dropped whole.
TEST(PhotorecReport, ParsesFileObjectsTolerantly) {
  const std::string xml =
      "<dfxml><fileobject><filename>recup_dir.1/f0001000.jpg</filename><filesize> +500 </filesize>"
      "<byte_runs><byte_run offset='0' img_offset='1000' len='300'/>"
      "<byte_run offset=\"300\" img_offset=\"5000\" len=\"300\"/>"
      "<byte_run img_offset='x' len=\"7\"/></byte_runs></fileobject>"
      "<fileobject><filesize>9</filesize></fileobject>"                                  // no name: skipped
      "<fileobject><filename>f2.png</filename><filesize>big</filesize></fileobject>"     // bad size: 0
      "<fileobject><filename>f3.gif</filename>";                                          // unterminated
  auto entries = engine::adapters::parse_photorec_report(xml);
  // Four objects go in and two come out. ASSERT, because the lines below index both entries.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].filename, "recup_dir.1/f0001000.jpg");
  // The text was " +500 ": blanks around the number and a plus sign are accepted.
  EXPECT_EQ(entries[0].filesize, 500u);
  // The single-quoted 'x' is no number, and then double quotes are not tried.
  EXPECT_EQ(entries[0].runs, (std::vector<std::pair<uint64_t, uint64_t>>{{1000, 300}, {5000, 300}}));
  EXPECT_EQ(entries[1].filename, "f2.png");
  EXPECT_EQ(entries[1].filesize, 0u);
}

TEST(PhotorecReport, SectorFromName) {
  using engine::adapters::photorec_sector_from_name;
  // The leading zero does not make the number octal; it is read as decimal.
  EXPECT_EQ(photorec_sector_from_name("f0123456.jpg"), 123456u);
  // The folder part is ignored and the digits end at the first other character, so a title after
  // the sector does no harm.
  EXPECT_EQ(photorec_sector_from_name("recup_dir.1/f0123456_holiday.jpg"), 123456u);
  EXPECT_EQ(photorec_sector_from_name("g0123456.jpg"), std::nullopt);
  EXPECT_EQ(photorec_sector_from_name("f.jpg"), std::nullopt);
  // More than 64 bits can hold: the answer is no sector, not a wrapped number that would point at
  // some other place.
  EXPECT_EQ(photorec_sector_from_name("f99999999999999999999999.jpg"), std::nullopt);
}

TEST(PhotorecImport, ExtentsFromRunsOrNameAreClippedToTheSource) {
  Staging s;
  auto d = s.folder("recup_dir.1");
  for (auto name : {"f0001000.jpg", "f0000001.png", "f0000002.gif", "f0000003.txt"}) {
    std::ofstream(d / name) << std::string(500, 'z');
  }
  std::ofstream(d / "report.xml")
      << "<fileobject><filename>recup_dir.1/f0001000.jpg</filename><filesize>500</filesize>"
         "<byte_run img_offset='1000' len='300'/><byte_run img_offset='5000' len='300'/></fileobject>"
         // The run starts at the end of the source: ends the list; the name gives sector 1.
         "<fileobject><filename>f0000001.png</filename><filesize>500</filesize>"
         "<byte_run img_offset='10000' len='500'/></fileobject>"
         // A run past the end of the source is cut at the end.
         "<fileobject><filename>f0000002.gif</filename><filesize>500</filesize>"
         "<byte_run img_offset='9800' len='500'/></fileobject>"
         "<fileobject><filename>../f0000003.txt</filename><filesize>500</filesize></fileobject>"
         "<fileobject><filename>missing.jpg</filename><filesize>5</filesize></fileobject>";
  // The numbers fit together: with 10000 bytes, the run at 10000 starts just past the last byte
  // and the run at 9800 has 200 bytes left. Sectors of 512 bytes turn the number in a file name
  // into an offset.
  test::MemorySource source(std::vector<uint8_t>(10000), 512, "image.dd");
  auto got = import(s, source, ScanOptions{});
  // Five entries give four candidates, since missing.jpg is in the report but not in the folder.
  ASSERT_EQ(got.size(), 4u);
  std::map<std::string, std::vector<Extent>> extents;
  for (const auto& c : got) extents[c.candidate_id] = c.source_extents;
  // The two runs add up to 600 bytes but the file has 500, so the second is cut to 500 - 300 =
  // 200.
  EXPECT_EQ(extents["photorec:run-x/f0001000.jpg"], (std::vector<Extent>{{1000, 300, false}, {5000, 200, false}}));
  // With no usable run left, the name decides: sector 1 times 512 is offset 512, for the file's
  // 500 bytes.
  EXPECT_EQ(extents["photorec:run-x/f0000001.png"], (std::vector<Extent>{{512, 500, false}}));
  // 10000 - 9800 leaves 200 bytes. One usable run is enough to keep the name out of it; sector 2
  // would have given offset 1024.
  EXPECT_EQ(extents["photorec:run-x/f0000002.gif"], (std::vector<Extent>{{9800, 200, false}}));
  // "../f0000003.txt" is reduced to its last component inside the folder; sector 3.
  EXPECT_EQ(extents["photorec:run-x/f0000003.txt"], (std::vector<Extent>{{1536, 500, false}}));

  // The report names this file first, though f0000001.png sorts before it, so the report's order
  // and not the folder's puts it at index 0.
  const auto& jpg = got[0];
  EXPECT_EQ(jpg.engine_id, "adapter.photorec");
  EXPECT_EQ(jpg.detected_type, FileKind::Jpeg);
  EXPECT_EQ(jpg.source_target_id, "image.dd");
  EXPECT_EQ(jpg.size_estimate, 500u);
  EXPECT_EQ(jpg.staged_path, (d / "f0001000.jpg").string());
  EXPECT_EQ(jpg.discovery_method, DiscoveryMethod::EngineAdapter);
  EXPECT_EQ(jpg.confidence, Confidence::Medium);
  EXPECT_EQ(jpg.confidence_reasons, std::vector<std::string>{"photorec_signature_and_structure_check"});
  EXPECT_TRUE(jpg.preview_available);
  ASSERT_EQ(jpg.sources.size(), 1u);
  EXPECT_EQ(jpg.sources[0].native_ref, jpg.candidate_id);
}

TEST(PhotorecImport, FolderOrderLimitsKindsAndMissingReport) {
  Staging s;
  for (auto dir : {"recup_dir.1", "recup_dir.2", "recup_dir.10"}) {
    auto d = s.folder(dir);
    for (auto name : {"f0000010.jpg", "f0000020.png", "f0000030.jpg"}) std::ofstream(d / name) << "abc";
  }
  s.folder("other");
  test::MemorySource source(std::vector<uint8_t>(1 << 20));
  ScanOptions options;
  // The limit is used up inside the first folder, so this checks the folder order and the cut
  // together.
  options.max_candidates = 2;
  auto limited = import(s, source, options);
  ASSERT_EQ(limited.size(), 2u);
  // recup_dir.1 sorts first, then recup_dir.10; without a report every file is listed.
  EXPECT_EQ(limited[0].staged_path, (s.root / "recup_dir.1" / "f0000010.jpg").string());
  EXPECT_EQ(limited[1].staged_path, (s.root / "recup_dir.1" / "f0000020.png").string());
  // Without a report the size is that of the staged file, here the three bytes "abc".
  EXPECT_EQ(limited[0].size_estimate, 3u);

  // The limit has to go before the kinds are tested, or it would stop the count at 2 instead of
  // two JPEGs in each of three folders.
  options.max_candidates.reset();
  options.file_kinds = {FileKind::Jpeg};
  auto jpegs = import(s, source, options);
  EXPECT_EQ(jpegs.size(), 6u);
  for (const auto& c : jpegs) EXPECT_EQ(c.detected_type, FileKind::Jpeg);
}

TEST(PhotorecEngine, RefusalsProbeAndDescribe) {
  // An empty tool description stands for a program that was not found. The options below are
  // complete, so that nothing else can be the cause of the refusal.
  PhotorecEngine missing({});
  test::MemorySource source(std::vector<uint8_t>(4096));
  ScanOptions options;
  options.staging_dir = "/tmp";
  options.source_os_path = "/dev/null";
  NullProgressSink progress;
  auto run = missing.run(source, options, progress, CancelFlag(), [](RecoveryCandidate) {});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind, ErrorKind::EngineUnavailable);
  EXPECT_EQ(run.error().message, "photorec not installed");
  // A probe answers with a value that says "not supported", where run returns an error for the
  // same state.
  auto probe = missing.probe(source, options, CancelFlag());
  EXPECT_FALSE(probe->supported);
  EXPECT_EQ(probe->notes, std::vector<std::string>{"photorec_not_installed"});
  auto d = missing.describe();
  EXPECT_FALSE(d.available);
  EXPECT_EQ(d.version, "not-installed");
  EXPECT_EQ(d.detail, std::vector<std::string>{"install TestDisk/PhotoRec from www.cgsecurity.org to enable"});
  EXPECT_EQ(missing.validate().error().kind, ErrorKind::NotSupported);

  // This part has no skip, so its answers must not depend on a program being at this path.
  PhotorecEngine present({"/usr/bin/photorec", "7.1"});
  EXPECT_TRUE(present.probe(source, options, CancelFlag())->supported);
  EXPECT_FALSE(present.probe(test::MemorySource({}), options, CancelFlag())->supported);
  // Each variant takes away one setting from options that work, so the message shows which check
  // refused.
  ScanOptions no_path = options;
  no_path.source_os_path.clear();
  EXPECT_FALSE(present.probe(source, no_path, CancelFlag())->supported);
  auto refused = present.run(source, no_path, progress, CancelFlag(), [](RecoveryCandidate) {});
  EXPECT_EQ(refused.error().message, "photorec needs an OS source path");
  ScanOptions no_staging = options;
  no_staging.staging_dir.clear();
  refused = present.run(source, no_staging, progress, CancelFlag(), [](RecoveryCandidate) {});
  EXPECT_EQ(refused.error().message, "photorec needs a staging directory on the destination");
}

TEST(PhotorecEngine, ExitCodesAndTimeOutBecomeWarnings) {
  Staging s;
  // A shell script takes the program's place. It adds ".1" to its third argument to name the
  // output folder, so the test also holds the adapter to passing the folder's base name in that
  // position.
  auto fake = s.root / "fake-photorec";
  // Leaves one file where PhotoRec would, then exits with the code given in the variable.
  std::ofstream(fake) << "#!/bin/sh\nmkdir -p \"$3.1\" && printf abc > \"$3.1/f0000001.txt\"\nexit $VL_FAKE_RC\n";
  // The stream above was a temporary and is closed by now, so the script is complete. It needs the
  // execute permission to be started by path.
  fsys::permissions(fake, fsys::perms::owner_all);
  PhotorecEngine engine({fake.string(), "test"});
  test::MemorySource source(std::vector<uint8_t>(4096));
  ScanOptions options;
  options.staging_dir = s.folder("stage").string();
  options.source_os_path = "/dev/null";
  NullProgressSink progress;
  // Lives outside the loop, so that an id from the first run that comes back in the second is
  // noticed.
  std::set<std::string> ids;
  // A null warning means that none is expected. Exit code 1 still counts as a run with a result:
  // its file is imported and the code becomes a warning.
  for (auto [rc, warning] : {std::pair<const char*, const char*>{"0", nullptr}, {"1", "photorec_exit_code_1"}}) {
    ::setenv("VL_FAKE_RC", rc, 1);
    std::vector<RecoveryCandidate> got;
    auto run = engine.run(source, options, progress, CancelFlag(), [&](RecoveryCandidate c) { got.push_back(c); });
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(run->warnings, warning ? std::vector<std::string>{warning} : std::vector<std::string>{});
    // Each run imports only its own folder, and its ids differ from the earlier run's.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(run->candidates_found, 1u);
    // The whole source counts as scanned, 4096 bytes, also when the exit code was 1.
    EXPECT_EQ(run->bytes_scanned, 4096u);
    EXPECT_TRUE(ids.insert(got[0].candidate_id).second);
  }
  ::unsetenv("VL_FAKE_RC");
}

// GoogleTest builds a new fixture object for each test, so the tests do not share a staging folder
// or an engine.
class RealPhotorec : public ::testing::Test {
 protected:
  // A missing program or fixture skips the test. Once have_tool has found the program, however,
  // failing to locate it is an error of the lookup and fails the test.
  void SetUp() override {
    if (!test::have_tool("photorec")) GTEST_SKIP() << "photorec not installed";
    auto dir = vl::test::fixture_folder("make_adapter_media.sh", "adapters");
    if (!dir) GTEST_SKIP() << dir.error().message();
    fixture = *dir;
    auto exe = engine::adapters::locate_tool_executable("VELLARN_PHOTOREC_PATH", {"photorec"}, {});
    ASSERT_TRUE(exe.has_value());
    engine = std::make_shared<PhotorecEngine>(engine::adapters::new_photorec_adapter(exe));
  }
  fsys::path fixture;
  std::shared_ptr<PhotorecEngine> engine;
  Staging staging;
};

TEST_F(RealPhotorec, FindsThePlantedFilesAndMergesWithTheCarver) {
  ASSERT_TRUE(engine->describe().available);
  EXPECT_EQ(engine->describe().detail, std::vector<std::string>{"detected"});
  const std::string image = (fixture / "disk.img").string();
  auto source = storage::open_source(image);
  ASSERT_TRUE(source.has_value());
  ScanOptions options;
  options.staging_dir = staging.root.string();
  options.source_os_path = image;
  // Taken before the run, to be compared with the image afterwards.
  const std::string before = slurp(image);

  // Byte offsets by file name; dividing one by 512 gives the sector PhotoRec puts in the name.
  std::map<std::string, uint64_t> planted;
  std::ifstream offsets(fixture / "offsets.txt");
  std::string planted_name;
  uint64_t off = 0;
  while (offsets >> planted_name >> off) planted[planted_name] = off;
  // An unreadable list would leave the map empty, and planted[name] below would then quietly give
  // offset 0.
  ASSERT_EQ(planted.size(), 3u);

  std::vector<RecoveryCandidate> got;
  NullProgressSink progress;
  auto run = engine->run(**source, options, progress, CancelFlag(), [&](RecoveryCandidate c) { got.push_back(c); });
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->warnings, std::vector<std::string>{});
  EXPECT_EQ(slurp(image), before);  // the source is only read
  // One file was planted of each kind, so the detected kind is enough to tell which original to
  // compare with.
  std::map<FileKind, std::string> expected_file = {
      {FileKind::Jpeg, "sunset.jpg"}, {FileKind::Png, "clouds.png"}, {FileKind::Gif, "leaves.gif"}};
  ASSERT_EQ(got.size(), 3u);
  for (const auto& c : got) {
    // Checked before the lookup, because operator[] would add an empty name for a kind that is not
    // in the map.
    ASSERT_TRUE(expected_file.count(c.detected_type)) << c.candidate_id;
    const std::string& name = expected_file[c.detected_type];
    const std::string original = slurp(fixture / "files" / name);
    EXPECT_EQ(c.size_estimate, original.size()) << name;
    EXPECT_EQ(slurp(*c.staged_path), original) << name;
    // PhotoRec names the file by its first sector.
    EXPECT_EQ(fsys::path(*c.staged_path).filename().string().substr(0, 8),
              fmt_sector(planted[name] / 512)) << name;
    ASSERT_FALSE(c.source_extents.empty());
    EXPECT_EQ(c.source_extents[0].source_offset, planted[name]);
  }

  // Through the hybrid runner with the carver: each file is found once, by both engines.
  engine::EngineRegistry both;
  both.native_engines = {engine::native::make_carve_engine()};
  both.adapter_engines = {engine};
  engine::RunnerOptions runner;
  runner.include_adapters = true;
  auto hybrid = engine::run_engines(both, **source, options, progress, CancelFlag(), runner);
  EXPECT_TRUE(hybrid.failures.empty());
  // Both engines report the same three files, and the merge must join them by file instead of
  // listing six.
  ASSERT_EQ(hybrid.merged.candidates.size(), 3u);
  for (const auto& c : hybrid.merged.candidates) {
    // A set, so the order in which the merge lists the two sources does not matter.
    std::set<std::string> by;
    for (const auto& src : c.sources) by.insert(src.engine_id);
    EXPECT_EQ(by, (std::set<std::string>{"native.carve", "adapter.photorec"})) << c.candidate_id;
  }

  // Copy-out of an adapter candidate copies its staged file, whatever its extents say.
  RecoveryCandidate odd = got[0];
  odd.source_extents = {{0, *odd.size_estimate, false}};  // would read zeros from the source
  auto registry = std::make_shared<engine::EngineRegistry>();
  registry->native_engines = {engine::native::make_carve_engine()};
  registry->adapter_engines = {engine};
  registry->validator = engine::make_default_validator();
  engine::RecoverContext context{registry, registry->validator, nullptr};
  // The copies go to a folder apart from the staging folder, so a staged file cannot be taken for
  // an output.
  Staging out;
  auto result = engine::copy_out_candidate(context, **source, odd, out.root.string(), CancelFlag());
  ASSERT_TRUE(result.output_path.has_value());
  EXPECT_EQ(slurp(*result.output_path), slurp(*odd.staged_path));

  // A staged copy that is gone, of a file whose extents account for all of it: copied from
  // the source instead of failing.
  RecoveryCandidate gone = got[1];
  // Read now, because the next line deletes the file; the candidate keeps the path to it.
  const std::string expected = slurp(*gone.staged_path);
  fsys::remove(*gone.staged_path);
  auto from_source = engine::copy_out_candidate(context, **source, gone, out.root.string(), CancelFlag());
  ASSERT_TRUE(from_source.output_path.has_value()) << (from_source.error ? error_kind_name(*from_source.error) : "");
  EXPECT_EQ(slurp(*from_source.output_path), expected);
}

// Processes whose command line mentions needle.
std::vector<pid_t> processes_mentioning(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& e : fsys::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // In /proc the folders with all-digit names are the processes; this also makes the stoi below
    // valid.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = slurp(e.path() / "cmdline");
    // The arguments are separated by zero bytes; as spaces they let a needle match across two
    // arguments.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(RealPhotorec, CancelEndsTheRunAndLeavesNoProcess) {
  const std::string image = (fixture / "big.img").string();
  auto source = storage::open_source(image);
  ASSERT_TRUE(source.has_value());
  ScanOptions options;
  options.staging_dir = staging.root.string();
  options.source_os_path = image;
  CancelFlag cancel;
  // Cancels from inside the run, at a moment when the process is known to have been started. It
  // notes the processes first, since after the cancel there may be none left to see.
  struct CancelOnFirstReport : ProgressSink {
    CancelFlag flag;
    std::vector<pid_t> seen;
    std::string needle;
    void report(const JobProgress& p) override {
      EXPECT_EQ(p.engine_id, "adapter.photorec");
      if (seen.empty()) seen = processes_mentioning(needle);
      flag.cancel();
    }
  } progress;
  // The copy must share its state with the flag given to run, as report cancels through the copy.
  progress.flag = cancel;
  // The staging folder has a unique name, so a match on it leaves out PhotoRec processes of other
  // runs.
  progress.needle = staging.root.string();
  auto run = engine->run(**source, options, progress, cancel, [](RecoveryCandidate) {});
  ASSERT_TRUE(run.has_value()) << run.error().message;
  // A cancelled run is a result and not an error; it is marked as cancelled and claims no scanned
  // bytes.
  EXPECT_TRUE(run->cancelled);
  EXPECT_EQ(run->bytes_scanned, 0u);
  ASSERT_FALSE(progress.seen.empty());  // photorec was running when the cancel came
  // Signal 0 delivers nothing and just asks whether the target exists; the negative number asks
  // for the process group with that id.
  for (pid_t pid : progress.seen) EXPECT_NE(::kill(-pid, 0), 0) << "process group " << pid << " still exists";
  // The second look by command line would also catch a child that had moved to another group.
  EXPECT_TRUE(processes_mentioning(staging.root.string()).empty());
}

}  // namespace
}  // namespace vl
