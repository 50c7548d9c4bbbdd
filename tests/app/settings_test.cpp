/*
 * Pins down the settings file on disk and the choice of the data folder. Reading is forgiving:
 * input that cannot be used gives the defaults, and unknown values in a usable file are replaced
 * one by one. Writing normalises a copy, creates the folders it needs and keeps an unreadable
 * earlier file under another name. The data folder comes from environment values passed in through
 * a lookup function, so the process environment plays no part.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "app/data_dir.h"
#include "app/settings.h"
#include "app_test_support.h"

namespace vl::app {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// Compared byte for byte, so field order, the two-space indent and the missing final line break
// are all part of what is checked.
constexpr const char* kDefaultsText =
    "{\n  \"language\": \"ko\",\n  \"theme\": \"system\",\n  \"verboseLogs\": false,\n  \"telemetry\": false,\n"
    "  \"advancedMaintenance\": false,\n  \"advancedSmart\": false\n}";

TEST(SettingsFileTest, DefaultsWriteEightLinesWithoutFinalBreak) {
  TempDir dir;
  ASSERT_TRUE(write_settings_file(default_settings(), dir.path()));
  EXPECT_EQ(read_text(dir / "settings.json"), kDefaultsText);
  EXPECT_EQ(read_settings_file(dir.path()), default_settings());
}

TEST(SettingsFileTest, UnusableFilesGiveTheDefaults) {
  // A single defect rejects the whole file, and no valid field is salvaged from it. That includes
  // a byte order mark, a number in place of a boolean, a repeated key even with an equal value,
  // and text after the closing brace.
  const std::vector<std::string> texts = {
      "",
      "  \n\t",
      "\xEF\xBB\xBF{\"language\":\"en\",\"theme\":\"dark\",\"verboseLogs\":true,\"telemetry\":false}",
      "null",
      "\"en\"",
      "{\"language\":\"en\",\"theme\":\"dark\",\"verboseLogs\":true}",        // telemetry missing
      "{\"language\":\"en\",\"theme\":\"dark\",\"telemetry\":false}",         // verboseLogs missing
      "{\"language\":\"en\",\"theme\":\"dark\",\"verboseLogs\":1,\"telemetry\":false}",
      "{\"language\":\"en\",\"theme\":null,\"verboseLogs\":true,\"telemetry\":false}",
      "{\"language\":\"en\",\"language\":\"en\",\"theme\":\"dark\",\"verboseLogs\":true,\"telemetry\":false}",
      "{\"language\":\"en\",\"theme\":\"dark\",\"verboseLogs\":true,\"telemetry\":false} x",
      "{\"language\":\"en\",\"theme\":\"dark\",\"verboseLogs\":true,\"telemetry\":false",
  };
  for (const auto& text : texts) {
    TempDir dir;
    write_text(dir / "settings.json", text);
    EXPECT_EQ(read_settings_file(dir.path()), default_settings()) << text;
    EXPECT_EQ(read_text(dir / "settings.json"), text) << "reading never changes the file";
  }
  TempDir empty;
  EXPECT_EQ(read_settings_file(empty.path()), default_settings());
  // A folder that does not exist is treated like a missing file.
  EXPECT_EQ(read_settings_file(empty / "missing/deeper"), default_settings());
}

TEST(SettingsFileTest, ValuesAreNormalisedOnRead) {
  struct Case {
    std::string text;
    Settings expected;
  };
  // An unknown language becomes en, not the default ko, and an unknown theme becomes system.
  // Matching is exact: Dark is not taken as dark, nor ko-KR as ko. Unknown keys are skipped,
  // telemetry reads as false whatever the file says, and an array is read by position, with its
  // last two fields optional.
  const std::vector<Case> cases = {
      {R"({"language":"EN","theme":"Dark","verboseLogs":true,"telemetry":true})",
       {"en", "system", true, false, false, false}},
      {R"({"language":"ko-KR","theme":"light","verboseLogs":false,"telemetry":false,"advancedMaintenance":true})",
       {"en", "light", false, false, true, false}},
      {R"({"language":"","theme":"dark","verboseLogs":false,"telemetry":false,"advancedSmart":true})",
       {"en", "dark", false, false, false, true}},
      {R"({"other":[{"a":[1,{"b":null}]}],"language":"pt-BR","theme":"system","verboseLogs":true,"telemetry":false})",
       {"pt-BR", "system", true, false, false, false}},
      {R"(["zh-TW","dark",true,false])", {"zh-TW", "dark", true, false, false, false}},
      {R"(["ja","light",false,true,true,true])", {"ja", "light", false, false, true, true}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / "settings.json", c.text);
    EXPECT_EQ(read_settings_file(dir.path()), c.expected) << c.text;
  }
}

TEST(SettingsFileTest, WriteNormalisesACopyAndCreatesPrivateFolders) {
  TempDir dir;
  const std::string data = dir / "a/b/c";
  Settings s{"xx", "neon", true, true, true, false};
  const Settings before = s;
  ASSERT_TRUE(write_settings_file(s, data));
  // The caller's record keeps xx and neon; only the written copy is normalised.
  EXPECT_EQ(s, before);
  EXPECT_EQ(read_settings_file(data), (Settings{"en", "system", true, false, true, false}));
  struct stat st{};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The topmost created folder is checked as well as the last, since the intermediate ones must be
  // private too.
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file stays behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(data)) ++entries;
  // The single entry is settings.json itself.
  EXPECT_EQ(entries, 1u);
}

TEST(SettingsFileTest, UnreadableFileIsKeptAsideWhenReplaced) {
  TempDir dir;
  // Cut off in the middle, so it does not parse, yet it may still hold values worth recovering.
  // The write therefore has to preserve it byte for byte.
  const std::string corrupt = "{\"language\": \"de\", \"theme\": \"dark\", broken";
  write_text(dir / "settings.json", corrupt);
  ASSERT_TRUE(write_settings_file(Settings{"fr"}, dir.path()));
  EXPECT_EQ(read_settings_file(dir.path()).language, "fr");
  EXPECT_EQ(read_text(dir / "settings.json.unreadable"), corrupt);

  // An oversized file is neither read whole nor lost.
  TempDir big;
  const std::string huge(kMaxSettingsFileBytes + 10, ' ');
  write_text(big / "settings.json", huge);
  EXPECT_EQ(read_settings_file(big.path()), default_settings());
  ASSERT_TRUE(write_settings_file(Settings{"de"}, big.path()));
  // The size of the kept file shows that all of it was preserved, including the part beyond the
  // read limit.
  EXPECT_EQ(std::filesystem::file_size(big / "settings.json.unreadable"), huge.size());

  // A valid file is simply replaced.
  TempDir ok;
  ASSERT_TRUE(write_settings_file(Settings{"ja"}, ok.path()));
  ASSERT_TRUE(write_settings_file(Settings{"es"}, ok.path()));
  EXPECT_FALSE(std::filesystem::exists(ok / "settings.json.unreadable"));
}

TEST(SettingsFileTest, WriteFailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A plain file cannot have a folder beneath it, so creating file/sub has to fail.
  write_text(dir / "file", "x");
  auto r = write_settings_file(default_settings(), dir / "file/sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::DestinationInvalid);
}

TEST(DataDirTest, XdgDataHomeThenHome) {
  // Builds a lookup function from two optional values. The inner lambda captures them by copy
  // because it is used after this call has returned.
  auto env = [](std::optional<std::string> xdg, std::optional<std::string> home) {
    return [=](const char* name) -> std::optional<std::string> {
      return std::string(name) == "XDG_DATA_HOME" ? xdg : std::string(name) == "HOME" ? home : std::nullopt;
    };
  };
  EXPECT_EQ(resolve_data_dir(env("/x/data", "/home/u")), "/x/data/com.brellocksoftgroup.vellarn");
  // A relative XDG_DATA_HOME is ignored and the path under HOME is used, just as when the variable
  // is unset.
  EXPECT_EQ(resolve_data_dir(env("relative", "/home/u")), "/home/u/.local/share/com.brellocksoftgroup.vellarn");
  EXPECT_EQ(resolve_data_dir(env(std::nullopt, "/home/u")), "/home/u/.local/share/com.brellocksoftgroup.vellarn");
  // Empty values count as unset, and with neither variable usable there is no data folder at all.
  EXPECT_EQ(resolve_data_dir(env("", "")), std::nullopt);
  EXPECT_EQ(resolve_data_dir(env(std::nullopt, std::nullopt)), std::nullopt);
}

}  // namespace
}  // namespace vl::app
