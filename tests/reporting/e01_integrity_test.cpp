// A scan of an E01 set reads it out of order, so the set's stored digests are checked by one
// in-order pass at the scan's end: a set whose media differs from its digests carries the
// warning in the scan job's status and in the evidence report of its recovery; an intact
// set carries none.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "reporting/evidence.h"
#include "reporting/reporting_support.h"

namespace vl::reporting {
namespace {

namespace fsys = std::filesystem;
using J = nlohmann::json;

constexpr std::string_view kWarningStart = "e01: integrity check failed: the whole disk reads as MD5 ";

// Acquires `raw` with ewfacquire as dir/name.E01, .E02, ... (uncompressed, 1 MiB segments, so
// that two acquisitions of one size split into the same segments).
bool acquire(const fsys::path& dir, const std::string& name, const fsys::path& raw) {
  return test::run_quiet("ewfacquire -u -q -t " + test::quoted((dir / name).string()) + " -c none -S 1MiB -b 64 " +
                         test::quoted(raw.string()));
}

std::vector<fsys::path> segments_of(const fsys::path& dir, const std::string& name) {
  std::vector<fsys::path> out;
  for (const auto& entry : fsys::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with(name + ".E")) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The FAT image acquired as an E01 set; with `mixed`, its last segment (which holds the
// stored digests) is that of an acquisition of the same image with other bytes in its boot
// code, so that the media reads as the image, every structure as before, and only the stored
// digests tell.
std::string e01_of(const fsys::path& image, bool mixed, std::string& why) {
  if (!test::have_tool("ewfacquire")) {
    why = "ewfacquire missing";
    return {};
  }
  const fsys::path dir = image.parent_path() / "e01";
  fsys::create_directories(dir);
  if (!acquire(dir, "set", image)) {
    why = "ewfacquire failed";
    return {};
  }
  if (mixed) {
    const fsys::path other = image.parent_path() / "other.img";
    fsys::copy_file(image, other);
    {
      std::fstream f(other, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(200);
      const std::string junk(100, 'J');
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    if (!acquire(dir, "other", other)) {
      why = "ewfacquire failed";
      return {};
    }
    const auto own = segments_of(dir, "set");
    const auto theirs = segments_of(dir, "other");
    if (own.size() < 2 || own.size() != theirs.size()) {
      why = "the acquisitions should span the same several segments";
      return {};
    }
    fsys::remove(own.back());
    fsys::copy_file(theirs.back(), own.back());
  }
  return (dir / "set.E01").string();
}

std::vector<std::string> integrity_warnings(const std::vector<std::string>& warnings) {
  std::vector<std::string> out;
  for (const auto& w : warnings) {
    if (w.starts_with("e01: integrity check failed")) out.push_back(w);
  }
  return out;
}

TEST(E01Integrity, ScanAndEvidenceReportCarryTheDigestMismatch) {
  for (const bool mixed : {true, false}) {
    SCOPED_TRACE(mixed ? "mixed set" : "intact set");
    test::RecoveredImage job;
    job.source_of = [mixed](const fsys::path& image, std::string& why) { return e01_of(image, mixed, why); };
    std::string why;
    if (!job.make(why)) GTEST_SKIP() << why;
    ASSERT_EQ(job.scan.state, app::JobState::Done);
    ASSERT_FALSE(job.saved_files().empty());

    const auto scan_warnings = integrity_warnings(job.scan.warnings);
    if (mixed) {
      ASSERT_EQ(scan_warnings.size(), 1u) << ::testing::PrintToString(job.scan.warnings);
      EXPECT_TRUE(scan_warnings[0].starts_with(kWarningStart)) << scan_warnings[0];
      EXPECT_NE(scan_warnings[0].find("the segment set is damaged or mixes acquisitions"), std::string::npos);
    } else {
      EXPECT_TRUE(scan_warnings.empty()) << ::testing::PrintToString(job.scan.warnings);
    }

    auto json = export_report_v2_core(*job.app, job.recover.job_id, "json", job.out + "/evidence", false);
    ASSERT_TRUE(json.has_value()) << json.error().message;
    const J doc = J::parse(test::read_text(json->report_path));
    EXPECT_EQ(doc["source"]["warnings"], J(scan_warnings));
    auto html = export_report_v2_core(*job.app, job.recover.job_id, "html", job.out + "/evidence", false);
    ASSERT_TRUE(html.has_value()) << html.error().message;
    const std::string page = test::read_text(html->report_path);
    EXPECT_EQ(page.find("e01: integrity check failed") != std::string::npos, mixed);
  }
}

}  // namespace
}  // namespace vl::reporting
