// open_path and open_link refuse everything but an existing local folder and a key of the
// link table, before anything is started.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ipc/command_support.h"
#include "ipc/ipc_fixture.h"
#include "ipc/links.h"

namespace vl::ipc {
namespace {

TEST(OpenPathTest, RefusesAllButExistingLocalFolders) {
  // The process id keeps test runs going on at the same time out of each other's folders.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vl-open-path-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "file.txt") << "x";
  std::filesystem::create_symlink(dir / "sub", dir / "link");
  struct Case {
    std::string path;
    const char* detail;  // nullptr: accepted
  };
  // The length 6 keeps the NUL byte inside the string; without it the path would end at /tmp. The
  // row of 32768 slashes also starts like a network path but gets "invalid path", so that check
  // comes first. "~/x" is not expanded to a home folder and counts as relative.
  const std::vector<Case> cases = {
      {"", "invalid path"},
      {std::string("/tmp\0x", 6), "invalid path"},
      {std::string(32'768, '/'), "invalid path"},
      {"//server/share", "network paths are not opened"},
      {"\\\\server\\share", "network paths are not opened"},
      {"Users/Ann", "path must be absolute"},
      {"-n", "path must be absolute"},
      {"~/x", "path must be absolute"},
      {(dir / "file.txt").string(), "not a directory"},
      {(dir / "missing").string(), "not a directory"},
      {(dir / "sub").string(), nullptr},
      {(dir / "link").string() + "/", nullptr},
  };
  for (const auto& c : cases) {
    auto checked = checked_folder_for_file_manager(c.path);
    if (c.detail == nullptr) {
      ASSERT_TRUE(checked) << c.path << " " << checked.error().message;
      // Both accepted rows give the same result: the link is resolved to sub and the trailing
      // slash is gone.
      EXPECT_EQ(*checked, std::filesystem::canonical(dir / "sub").string());
    } else {
      // The cut keeps the path of 32768 characters from flooding the failure message.
      ASSERT_FALSE(checked) << c.path.substr(0, 40);
      EXPECT_EQ(checked.error().kind, ErrorKind::InvalidData);
      EXPECT_EQ(checked.error().message, c.detail) << c.path.substr(0, 40);
    }
  }
  Fixture f;
  // The same refusal through the dispatcher: the kind InvalidData becomes the code INVALID_DATA,
  // and the message becomes the detail.
  EXPECT_EQ(f.call("open_path", nlohmann::json{{"req", {{"path", "relative"}}}})->json,
            R"({"code":"INVALID_DATA","detail":"path must be absolute"})");
  std::filesystem::remove_all(dir);
}

TEST(OpenLinkTest, OnlyKeysOfTheTable) {
  Fixture f;
  // Keys match exactly, so a capital letter or a trailing space is enough to be refused, and a
  // full address is not taken in place of a key.
  for (const char* target : {"Website", "https://www.vellarn.example/", "website ", "", "file:///etc/passwd"}) {
    EXPECT_EQ(f.call("open_link", nlohmann::json{{"req", {{"target", target}}}})->json,
              R"({"code":"INVALID_DATA","detail":"unknown link"})")
        << target;
  }
  // Walks the whole table, so a new key without a target, or with another scheme, fails here.
  for (std::string_view key : kLinkKeys) {
    const auto target = link_target(key);
    ASSERT_TRUE(target.has_value()) << key;
    EXPECT_TRUE(target->starts_with("https://") || target->starts_with("mailto:")) << key;
  }
  // The support address and the product's site are the build's settings, shared with the reports.
  EXPECT_EQ(link_target("email"), "mailto:" + std::string(reporting::support_email()));
  EXPECT_EQ(link_target("website"), std::string(reporting::product_web_address()));
}

// The desktop's opener ends at once with a status when it cannot open anything (xdg-open
// without a desktop answers 3): that is a failure, told as the table says, not a success.
TEST(OpenerTest, AnOpenerThatFailsIsAFailure) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vl-opener-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Writes a shell script that does nothing but exit with the given status, to be started in place
  // of the desktop's opener.
  const auto script = [&](const char* name, int status) {
    const auto p = dir / name;
    // The stream is a temporary, closed at the end of this statement. Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\nexit " << status << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p.string();
  };
  const std::string failing = script("fails", 3);
  const std::string working = script("works", 0);
  Fixture f;
  ::setenv("VELLARN_OPENER_PATH", failing.c_str(), 1);
  // For a folder the detail names the opener's file name and its exit status; for a link, below,
  // it is a fixed text without either.
  EXPECT_EQ(f.call("open_path", nlohmann::json{{"req", {{"path", dir.string()}}}})->json,
            R"({"code":"INTERNAL","detail":"fails ended with exit status 3"})");
  EXPECT_EQ(f.call("open_link", nlohmann::json{{"req", {{"target", "website"}}}})->json,
            R"({"code":"INTERNAL","detail":"could not open the link"})");
  ::setenv("VELLARN_OPENER_PATH", working.c_str(), 1);
  // The fixture is the same as before, so the new path takes effect without building the app
  // again. Success is answered with null.
  EXPECT_EQ(f.call("open_path", nlohmann::json{{"req", {{"path", dir.string()}}}})->json, "null");
  EXPECT_EQ(f.call("open_link", nlohmann::json{{"req", {{"target", "email"}}}})->json, "null");
  ::unsetenv("VELLARN_OPENER_PATH");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vl::ipc
