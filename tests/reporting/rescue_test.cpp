// The rescue folder: made from the build's own command-line program, copied to another
// path, and run there to recover the files of a FAT32 image.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "domain/sha256.h"
#include "platform/fake/fake_storage.h"
#include "platform/storage_host.h"
#include "reporting/reporting_support.h"
#include "reporting/rescue.h"

namespace vl::reporting {
namespace {

namespace fsys = std::filesystem;

using J = nlohmann::json;

// Rescue folders are built in temporary directories with make_rescue_usb_core and judged by what
// it returns, what lies on disk and how the copied program behaves. Refusals come first, partly
// against a fake storage host that reports a nearly full drive. The program lookup is then tested
// alone on small dummy files. The last test makes a real folder, copies it, deletes the original
// and runs the copy's script on the image, comparing recovered files with the originals by
// SHA-256, so their names do not matter.
std::string sha_of(const fsys::path& p) {
  const std::string bytes = test::read_text(p.string());
  return sha256_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The build's own output folder is the only place searched, so an installed copy elsewhere is not
// picked up.
std::vector<std::string> program_folders() { return {test::binary_dir() + "/bin"}; }

#ifdef VL_HAVE_CLI
// A constant rather than #ifdef around the tests: their bodies compile in both builds, and the
// parts that need the program skip at run time.
constexpr bool kHaveProgram = true;
#else
constexpr bool kHaveProgram = false;
#endif

TEST(RescueFolder, RefusalsComeBeforeAnythingIsCreated) {
  test::TempDir dir;
  const auto& host = platform::system_storage();
  // No path, a path that does not exist, and a plain file; the first two must fail without being
  // created.
  for (const std::string& dest : {std::string(), dir / "missing", dir / "file"}) {
    test::write_text(dir / "file", "x");
    auto r = make_rescue_usb_core(host, dest, program_folders(), std::nullopt, vl::CancelFlag());
    ASSERT_FALSE(r.has_value()) << dest;
    const std::string detail = dest.empty() ? "no folder given" : dest + (dest.ends_with("file") ? " is not a folder" : " does not exist");
    EXPECT_EQ(r.error().message, "destination_not_a_directory: " + detail);
  }
  // These checks run before the skip below, so they hold in a build without the program too: the
  // destination is judged before the program is looked for.
  auto system = make_rescue_usb_core(host, "/etc", program_folders(), std::nullopt, vl::CancelFlag());
  ASSERT_FALSE(system.has_value());
  EXPECT_EQ(system.error().message, "destination_system_folder");
  // The destination is fine here; the only search folder does not exist, so the missing program is
  // what gets reported.
  auto none = make_rescue_usb_core(host, dir.path(), {dir / "empty"}, std::nullopt, vl::CancelFlag());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "rescue_cli_not_bundled");
  EXPECT_EQ(none.error().kind, ErrorKind::EngineUnavailable);

  if (!kHaveProgram) GTEST_SKIP() << "this build has no vellarn-cli to copy";
  platform::fake::FakeStorageHost fake;
  // The temporary folder is presented as lying on the mounted device 8:17, so the free space set
  // below is what the call sees, whatever the real disk has.
  fake.add_folder(dir.path(), {8, 17});
  fake.set_canonical(dir.path(), dir.path());
  fake.add_mount({8, 17}, "/media/stick", "/dev/sdb1");
  fake.set_free_bytes(dir.path(), 5'000'000);
  auto full = make_rescue_usb_core(fake, dir.path(), program_folders(), true, vl::CancelFlag());
  ASSERT_FALSE(full.has_value());
  // Only the two ends are compared, because the bytes needed depend on the size of the built
  // program.
  EXPECT_TRUE(full.error().message.starts_with("rescue_insufficient_space: need ")) << full.error().message;
  EXPECT_TRUE(full.error().message.ends_with(" bytes, free 5000000")) << full.error().message;
  // The space check must come before the folder is made, leaving nothing behind on a full drive.
  EXPECT_FALSE(fsys::exists(dir / "Vellarn"));
}

TEST(RescueFolder, FindsTheProgramByItsNames) {
  test::TempDir dir;
  fsys::create_directories(dir / "a");
  fsys::create_directories(dir / "b");
  test::write_text(dir / "b/vellarn-cli-1.0", "1");
  test::write_text(dir / "b/Vellarn-CLI-2.0", "2");
  // Folder a is empty, so the search goes on to b. Lower-case "v" sorts after "V", so version 1.0
  // wins over 2.0.
  EXPECT_EQ(find_rescue_cli({dir / "a", dir / "b"}), dir / "b/vellarn-cli-1.0");  // greatest name, case-sensitive
  test::write_text(dir / "b/vl-bench", "3");  // the bench tool is not the program
  EXPECT_EQ(find_rescue_cli({dir / "a", dir / "b"}), dir / "b/vellarn-cli-1.0");
  test::write_text(dir / "b/vellarn-cli", "4");
  // The plain name wins over a versioned one, although by sorting alone the longer
  // "vellarn-cli-1.0" would be greater.
  EXPECT_EQ(find_rescue_cli({dir / "a", dir / "b"}), dir / "b/vellarn-cli");
}

TEST(RescueFolder, RunsFromACopyAndRecoversTheFilesOfAFatImage) {
  if (!kHaveProgram) GTEST_SKIP() << "this build has no vellarn-cli to copy";
  auto images = test::engine_images();
  if (!images) GTEST_SKIP() << images.error().message();
  // A failure and not a skip: the build claims to have the program, so its absence is an error.
  ASSERT_TRUE(fsys::exists(test::binary_dir() + "/bin/vellarn-cli")) << "vellarn-cli is not built";
  test::TempDir dir;
  const std::string stick = dir / "stick";
  fsys::create_directory(stick);
  auto made =
      make_rescue_usb_core(platform::system_storage(), stick, program_folders(), std::nullopt, vl::CancelFlag());
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(made->folder, stick + "/Vellarn");
  // Guards the indexing from the end below: the program comes first, the script and two readmes
  // last, and whatever else is copied stands between them.
  ASSERT_GE(made->files.size(), 4u);
  EXPECT_EQ(made->files.front().name, "vellarn-cli");
  EXPECT_EQ(made->files[made->files.size() - 3].name, "Vellarn-Rescue.sh");
  EXPECT_EQ(made->files[made->files.size() - 2].name, "README-구조.txt");
  EXPECT_EQ(made->files.back().name, "README-Rescue.txt");
  uint64_t total = 0;
  for (const RescueFileEntry& f : made->files) {
    total += f.bytes;
    EXPECT_EQ(fsys::file_size(fsys::path(made->folder) / f.name), f.bytes) << f.name;
  }
  // The reported total must be the sum of the listed sizes, each of which was just compared with
  // the file on disk.
  EXPECT_EQ(made->total_bytes, total);
  EXPECT_TRUE(made->drive.has_value());
  const std::string readme = test::read_text(made->folder + "/README-Rescue.txt");
  EXPECT_NE(readme.find("This folder (" + made->folder + ") holds"), std::string::npos);
  EXPECT_NE(readme.find("Vellarn-Rescue.cmd"), std::string::npos);  // says what is left out
  // This readme has Korean in its name and must begin with the UTF-8 byte order mark.
  EXPECT_TRUE(test::read_text(made->folder + "/README-구조.txt").starts_with("\xEF\xBB\xBF"));

  // A second run on the same drive takes the next free name and says so in a warning, leaving the
  // first folder for the steps below.
  auto again = make_rescue_usb_core(platform::system_storage(), stick, program_folders(), false, vl::CancelFlag());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->folder, stick + "/Vellarn-2");
  EXPECT_NE(std::find(again->warnings.begin(), again->warnings.end(), "rescue_folder_renamed"), again->warnings.end());

  // The copy is the user's program: its usage names it and its own commands, not the bench's.
  auto usage = test::run_capture(test::quoted(made->folder + "/vellarn-cli") + " --help 2>&1");
  ASSERT_TRUE(usage.has_value());
  EXPECT_TRUE(usage->starts_with("usage: vellarn-cli COMMAND [ARGS]\n")) << *usage;
  // The leading newline and two spaces tie each match to the start of a line in the command list,
  // so a mention inside other text does not count.
  for (const char* command : {"\n  rescue SOURCE DESTINATION", "\n  verify-report REPORT", "\n  scan SOURCE"}) {
    EXPECT_NE(usage->find(command), std::string::npos) << command << "\n" << *usage;
  }
  EXPECT_EQ(usage->find("vl-bench"), std::string::npos) << *usage;
  EXPECT_EQ(usage->find("\n  carve "), std::string::npos) << *usage;

  // The folder copied elsewhere runs on its own: the script finds its program and libraries.
  const std::string copy = dir / "elsewhere/Vellarn";
  // Only the parent is created: if the target already existed, cp -a would put the folder inside
  // it as a second level.
  fsys::create_directories(dir / "elsewhere");
  const auto copied = test::run_capture("cp -a " + test::quoted(made->folder) + " " + test::quoted(copy));
  ASSERT_TRUE(copied) << copied.error().message();
  // With the original gone, a run that still depended on its path would fail.
  fsys::remove_all(stick);
  const std::string out = dir / "recovered";
  auto run = test::run_capture("sh " + test::quoted(copy + "/Vellarn-Rescue.sh") + " " +
                               test::quoted((*images / "fat.img").string()) + " " + test::quoted(out) + " 2>&1");
  ASSERT_TRUE(run.has_value());
  // Checked before the output folder is walked, so a run that failed shows its own output instead
  // of a directory error.
  ASSERT_NE(run->find("\"seconds\""), std::string::npos) << *run;
  // The reports in the same folder are hashed as well, which does no harm: only the presence of
  // the expected hashes is tested.
  std::set<std::string> recovered;
  for (const auto& e : fsys::recursive_directory_iterator(out)) {
    if (e.is_regular_file()) recovered.insert(sha_of(e.path()));
  }
  for (const char* name : {"sunset.jpg", "meadow.jpg", "clouds.png", "notes.txt"}) {
    EXPECT_TRUE(recovered.contains(sha_of(*images / "files" / name))) << name << "\n" << *run;
  }
  EXPECT_TRUE(fsys::exists(out + "/vellarn-report.html"));
  EXPECT_TRUE(fsys::exists(out + "/vellarn-report.csv"));
}

}  // namespace
}  // namespace vl::reporting
