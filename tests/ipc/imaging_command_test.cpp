// start_imaging through the dispatcher: a real run into an image and its map, the name
// rules, and the refusals that leave nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "app/imaging_job.h"
#include "domain/sha256.h"
#include "ipc/ipc_fixture.h"
#include "storage/imaging_map.h"

namespace vl::ipc {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty vector, so
// comparing with a non-empty original still fails.
std::vector<uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_of(const std::vector<uint8_t>& bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

// Owns a scratch folder named after the process id, so parallel test processes do not share it.
// The folder member must stay declared before the source path, whose initializer uses it.
struct ImagingFixture : Fixture {
  fs::path dir = fs::temp_directory_path() / ("vl-imaging-" + std::to_string(::getpid()));
  fs::path source = dir / "source.raw";
  ImagingFixture() {
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    // 3,149,824 bytes, which is 3 MiB and 4096 bytes more, so the source does not end on a MiB
    // boundary.
    std::vector<char> bytes(3 * 1'048'576 + 4096);
    // A fixed seed gives the same content on each run, and random bytes make a swapped or skipped
    // block show up in the comparison.
    std::mt19937 rng(5);
    for (auto& b : bytes) b = static_cast<char>(rng());
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // job reads it.
    std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Also runs when an ASSERT leaves the test early.
  ~ImagingFixture() { fs::remove_all(dir); }
  Answer start(nlohmann::json req) { return *call("start_imaging", nlohmann::json{{"req", std::move(req)}}); }
  // Polls job_status every 20 ms and returns the first status that is not running. That may be a
  // failure as well as done, so the caller has to check the state.
  nlohmann::json wait_ended(const std::string& id) {
    for (;;) {
      auto status = nlohmann::json::parse(call("job_status", nlohmann::json{{"req", {{"jobId", id}}}})->json);
      if (status["state"] != "running") return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

TEST(ImagingNameTest, RawImageExtensionsAreKept) {
  // The extensions img, dd, 001, raw and ima are kept whatever their case. Others stay and get
  // .img added, so x.iso becomes x.iso.img. The leading dot of .hidden does not start an
  // extension.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"disk", "disk.img"}, {"disk.DD", "disk.DD"},   {"disk.img", "disk.img"}, {"a.001", "a.001"},
      {"x.iso", "x.iso.img"}, {".hidden", ".hidden.img"}, {"disk.raw", "disk.raw"}, {"d.Ima", "d.Ima"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(app::imaging_image_name(in), out) << in;
}

TEST(StartImagingCommandTest, CopiesTheSourceAndWritesTheMap) {
  ImagingFixture f;
  // The destination has no extension, so the image is expected as disk.img and its map as
  // disk.img.map.
  Answer started = f.start({{"path", f.source.string()}, {"destPath", (f.dir / "out" / "disk").string()}});
  ASSERT_TRUE(started.ok) << started.json;
  const std::string id = nlohmann::json::parse(started.json);
  EXPECT_TRUE(id.starts_with("image-"));
  const auto status = f.wait_ended(id);
  EXPECT_EQ(status["state"], "done") << status.dump();
  EXPECT_EQ(status["kind"], "image");
  const auto& imaging = status["imaging"];
  const fs::path image = f.dir / "out" / "disk.img";
  EXPECT_EQ(imaging["imagePath"], image.string());
  EXPECT_EQ(imaging["mapPath"], image.string() + ".map");
  const auto original = read_all(f.source);
  EXPECT_EQ(imaging["bytesTotal"], original.size());
  EXPECT_EQ(imaging["bytesCopied"], original.size());
  EXPECT_EQ(imaging["bytesUnreadable"], 0);
  EXPECT_EQ(imaging["resumed"], false);
  EXPECT_EQ(read_all(image), original);
  EXPECT_EQ(imaging["sha256"], sha256_of(original));
  EXPECT_TRUE(fs::exists(image.string() + ".map"));

  // Resuming a finished image copies nothing more and needs no space.
  Answer resumed = f.start({{"path", f.source.string()}, {"destPath", image.string()}, {"resume", true}});
  ASSERT_TRUE(resumed.ok) << resumed.json;
  const auto again = f.wait_ended(nlohmann::json::parse(resumed.json));
  EXPECT_EQ(again["state"], "done");
  EXPECT_EQ(again["imaging"]["resumed"], true);
  // Counts the bytes held by the image, not those copied by this run: the resumed job had nothing
  // left to copy and still reports the full size.
  EXPECT_EQ(again["imaging"]["bytesCopied"], original.size());
  EXPECT_EQ(read_all(image), original);

  // A new image of a taken name gets the next free name; a stale map blocks that name.
  std::ofstream(f.dir / "out" / "disk (1).img.map") << "stale";
  Answer blocked = f.start({{"path", f.source.string()}, {"destPath", (f.dir / "out" / "disk").string()}});
  // Here disk.img is taken, so the name moves on to disk (1).img, whose map already exists. The
  // refusal comes instead of a try at a further number.
  EXPECT_EQ(blocked.json,
            R"({"code":"DESTINATION_INVALID","detail":"imaging_map_exists: a .map file already exists for this name; resume instead"})");
  EXPECT_FALSE(fs::exists(f.dir / "out" / "disk (1).img"));
}

TEST(StartImagingCommandTest, RefusalsLeaveNothingBehind) {
  ImagingFixture f;
  const std::string out = (f.dir / "out").string();
  struct Case {
    nlohmann::json req;
    std::string answer;
  };
  // The first path becomes disk.img, which has no map to resume from. The second ends in a slash
  // and so names no file. The third keeps its raw extension and therefore is the source itself; it
  // is refused instead of being given a free name.
  const std::vector<Case> cases = {
      {{{"path", f.source.string()}, {"destPath", out + "/disk"}, {"resume", true}},
       R"({"code":"INVALID_DATA","detail":"imaging_resume_map_missing: no .map file next to the image"})"},
      {{{"path", f.source.string()}, {"destPath", out + "/"}},
       R"({"code":"DESTINATION_INVALID","detail":"image file name missing"})"},
      {{{"path", f.source.string()}, {"destPath", f.source.string()}},
       R"({"code":"DESTINATION_INVALID","detail":"imaging_output_is_source: refusing to write over the source"})"},
      {{{"path", f.source.string()}, {"destPath", "/nonexistent/vl/disk"}},
       R"({"code":"DESTINATION_INVALID","detail":"destination rejected by safety policy: destination_not_a_directory: /nonexistent/vl does not exist"})"},
      {{{"path", f.source.string()}, {"destPath", out + "/disk"}, {"resume", "yes"}},
       "\"invalid args `req` for command `start_imaging`: invalid type: string \\\"yes\\\", expected a boolean\""},
  };
  for (const auto& c : cases) EXPECT_EQ(f.start(c.req).json, c.answer) << c.req;
  // The map of another size refuses a resume.
  std::ofstream(f.dir / "out" / "disk.img") << "x";
  // The map describes 4096 bytes while the source has 3,149,824. Image and map must both exist
  // here, or the resume could be refused for another reason than the size.
  std::ofstream(f.dir / "out" / "disk.img.map") << storage::write_imaging_map(storage::new_imaging_map(4096));
  const auto mismatch = nlohmann::json::parse(f.start({{"path", f.source.string()}, {"destPath", out + "/disk"}, {"resume", true}}).json);
  EXPECT_EQ(mismatch["code"], "TARGET_UNSTABLE") << mismatch.dump();
  EXPECT_EQ(f.app->job_count(), 0u);
  // The two entries are the image and map written just above, so none of the refused starts added
  // a file.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.dir / "out"), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace vl::ipc
