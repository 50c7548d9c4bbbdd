// OpenDocument files made by LibreOffice, damaged in their package, repaired through the repair
// entry point, then judged as their readers judge them: odfpy loading the copy through its
// manifest, which must list exactly the members the copy holds, and LibreOffice headless
// converting every copy (it opens none that embeds a member that is gone) with the surviving
// text in its output.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "entry_support.h"
#include "formats/validate.h"
#include "repair/entry.h"
#include "repair_support.h"
#include "support/fixtures.h"

namespace vl::repair {
namespace {

namespace fs = std::filesystem;
using test::ByteVec;

::vl::test::ToolResult<fs::path> odf_packages() {
  auto dir = ::vl::test::fixture_folder("make_odf_packages.sh", "odf_packages");
  if (dir) *dir /= "odf";
  return dir;
}

std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// The texts on one line, for a failing assertion's message.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += " | ";
    out += t;
  }
  return out;
}

bool has_action(const std::vector<std::string>& actions, std::string_view prefix) {
  return std::any_of(actions.begin(), actions.end(), [&](const std::string& a) { return a.starts_with(prefix); });
}

// Prints "ok" when odfpy loads the file and its manifest names every member but the media
// type and the package folder, and nothing else; else what is wrong.
constexpr std::string_view kJudge = R"(import sys, zipfile
from lxml import etree
import odf.opendocument
p = sys.argv[1]
z = zipfile.ZipFile(p)
names = [n for n in z.namelist() if n != "mimetype" and not n.startswith("META-INF/") and not n.endswith("/")]
ns = "{urn:oasis:names:tc:opendocument:xmlns:manifest:1.0}"
m = etree.fromstring(z.read("META-INF/manifest.xml"))
listed = [e.get(ns + "full-path") for e in m.iter(ns + "file-entry")]
listed = [n for n in listed if n != "/" and not n.endswith("/")]
assert sorted(listed) == sorted(names), (sorted(set(listed) ^ set(names)))
assert z.namelist()[0] == "mimetype" and z.getinfo("mimetype").compress_type == 0
odf.opendocument.load(p)
print("ok")
)";

TEST(OdfRepair, ManifestListsExactlyTheKeptMembers) {
  const auto dir_opt = odf_packages();
  ASSERT_TRUE(dir_opt) << "OpenDocument fixtures need soffice and python3-odf";
  const fs::path& dir = *dir_opt;
  const std::string lost = [&] {
    const ByteVec b = test::read_file(dir / "member_lost.name");
    return std::string(b.begin(), b.end());
  }();
  struct Case {
    std::string name;
    std::string action;  // the action the repair must report
    std::string text;    // a text the conversion must hold
  };
  const Case cases[] = {
      {"no_manifest.odt", "odf.manifest_synthesized", "Last crossing of the season"},
      {"member_lost.odt", "odf.manifest_entries_removed:1", "Log of the ferry across the sound"},
      {"manifest_cut.ods", "odf.manifest_synthesized", "Ferry150,450,Pier150"},
      {"picture_lost.odt", "odf.dangling_references_removed:content.xml:1", "Soundings taken after the chart"},
      {"stray_member.odt", "zip.dropped_damaged_entry:Pictures/\x13\x05\x19.png", "Last crossing of the season"},
  };
  test::ScratchDir scratch;
  const fs::path out = scratch / "out";
  fs::create_directories(out);
  test::write_file(scratch / "judge.py", test::bytes_of(std::string(kJudge)));
  std::vector<std::pair<fs::path, const Case*>> copies;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = repair_file_core((dir / c.name).string(), out.string(), test::repair_call());
    ASSERT_TRUE(outcome) << outcome.error().message;
    // The package was mended, not found whole.
    EXPECT_EQ(outcome->outcome, RecoveryOutcome::PartiallyRecovered);
    EXPECT_TRUE(has_action(outcome->actions, c.action)) << joined(outcome->actions);
    const fs::path copy = outcome->outputs.at(0).path;
    EXPECT_TRUE(::vl::test::run_quiet("unzip -tqq " + test::quoted(copy)));
    EXPECT_EQ(::vl::test::command_output(python() + " " + test::quoted(scratch / "judge.py") + " " +
                                         test::quoted(copy) + " 2>&1"),
              "ok\n");
    if (c.name == "member_lost.odt") {
      EXPECT_EQ(::vl::test::command_output("unzip -l " + test::quoted(copy)).find(lost), std::string::npos);
    }
    copies.emplace_back(copy, &c);
  }
  // One conversion per format, over the copies at once.
  const fs::path converted = scratch / "converted";
  fs::create_directories(converted);
  const std::string profile = "-env:UserInstallation=file://" + (scratch / "profile").string();
  for (const auto& [ext, target] : {std::pair{".odt", "txt:Text (encoded):UTF8"}, std::pair{".ods", "csv"}}) {
    std::string files;
    for (const auto& [copy, c] : copies) {
      if (copy.extension() != ext) continue;
      files += ' ';
      files += test::quoted(copy);
    }
    EXPECT_TRUE(::vl::test::run_quiet(fmt::format("soffice '{}' --headless --convert-to '{}' --outdir {}{}", profile,
                                                  target, test::quoted(converted), files)));
  }
  for (const auto& [copy, c] : copies) {
    SCOPED_TRACE(c->name);
    const fs::path text = converted / (copy.stem().string() + (copy.extension() == ".odt" ? ".txt" : ".csv"));
    ASSERT_TRUE(fs::exists(text)) << "LibreOffice did not convert " << copy;
    const ByteVec b = test::read_file(text);
    EXPECT_NE(std::string(b.begin(), b.end()).find(c->text), std::string::npos);
  }
}

// A sound document is called sound, whatever empty streams of its writer's own it holds; its
// copy is the same package, its manifest untouched.
TEST(OdfRepair, SoundDocumentsStaySound) {
  const auto dir_opt = odf_packages();
  ASSERT_TRUE(dir_opt) << "OpenDocument fixtures need soffice and python3-odf";
  for (const char* name : {"ferry.odt", "ferry.ods", "chart.odt", "empty_stream.odt"}) {
    SCOPED_TRACE(name);
    const ByteVec bytes = test::read_file(*dir_opt / name);
    const auto report = formats::validate_structure(bytes, FileKind::Odf, CancelFlag());
    EXPECT_EQ(report.status, IntegrityStatus::Validated) << joined(report.issues);
    test::ScratchDir scratch;
    auto outcome = repair_file_core((*dir_opt / name).string(), scratch.path().string(), test::repair_call());
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->outcome, RecoveryOutcome::Recovered);
    EXPECT_FALSE(has_action(outcome->actions, "odf.")) << joined(outcome->actions);
  }
}

}  // namespace
}  // namespace vl::repair
