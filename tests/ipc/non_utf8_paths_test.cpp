// Paths are bytes on Linux: a name from a damaged volume need not be UTF-8. Every command that
// echoes a path answers with valid JSON, the invalid bytes replaced by U+FFFD.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/job.h"
#include "ipc/ipc_fixture.h"

namespace vl::ipc {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct NonUtf8Fixture : Fixture {
  fs::path dir = fs::temp_directory_path() / ("vl-utf8-" + std::to_string(::getpid())) / "d\xff\xfe";
  std::string job_id;

  NonUtf8Fixture() {
    fs::create_directories(dir);
    std::ofstream(dir / "src\xff.img", std::ios::binary) << std::string(1 << 16, '\0');
    job_id = app::next_job_id(*app, "scan");
    auto job = app::new_job(job_id, app::JobKind::Scan, (dir / "src\xff.img").string(), std::nullopt);
    RecoveryCandidate c = new_candidate("c1", "native.meta", FileKind::Jpeg, DiscoveryMethod::FilesystemMetadata);
    c.original_path = "Photos/a\xff.jpg";
    c.size_estimate = 10;
    app::merge_into_job(*job, std::move(c));
    app::register_job(*app, job);
  }
  ~NonUtf8Fixture() {
    std::error_code ec;
    fs::remove_all(dir.parent_path(), ec);
  }

  // The reply as it reaches the page: it must parse, and keep no invalid byte.
  nlohmann::json reply(const std::string& name, nlohmann::json req) {
    Answer answer = call_and_wait(name, nlohmann::json{{"req", std::move(req)}});
    EXPECT_TRUE(answer.ok) << name << " " << answer.json;
    auto parsed = nlohmann::json::parse(answer.json, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << name;
    EXPECT_NE(answer.json.find(kReplacement), std::string::npos) << name << " " << answer.json;
    return parsed;
  }
};

TEST(NonUtf8PathTest, EchoedPathsAreValidJson) {
  NonUtf8Fixture f;
  const std::string dir = f.dir.string();
  EXPECT_TRUE(f.reply("save_selection", {{"jobId", f.job_id}, {"candidateIds", {"c1"}}, {"destPath", dir + "/sel\xff.json"}})
                  .is_string());
  EXPECT_TRUE(f.reply("save_session", {{"jobId", f.job_id}, {"path", dir + "/s\xff.vlsession"}}).is_string());
  EXPECT_TRUE(f.reply("export_report", {{"jobId", f.job_id}, {"format", "json"}, {"destPath", dir + "/r\xff.json"}})
                  .is_string());

  // A source named by such a path: the probe and the RAID definition echo it.
  const std::string image = dir + "/disk\xff.img";
  std::ofstream(image, std::ios::binary) << std::string(1 << 20, '\0');
  auto probe = f.reply("probe_target", {{"path", image}});
  auto defined = f.reply("raid_define", {{"config", {{"members", {image}}, {"level", "jbod"}}}});
  EXPECT_EQ(defined["config"]["members"][0], dir.substr(0, dir.size() - 2) + std::string(kReplacement) +
                                                  std::string(kReplacement) + "/disk" + std::string(kReplacement) + ".img");
}

}  // namespace
}  // namespace vl::ipc
