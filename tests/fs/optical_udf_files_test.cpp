// The optical driver against UDF volumes made by mkudffs and filled by
// tests/fixtures/udf_writer.py (live, embedded, deleted and reallocated files), with 7z
// listing and extracting the live files and udfinfo checking the volume's own counts.
#include <gtest/gtest.h>

#include <sstream>

#include "fs/fs_fixture_util.h"
#include "fs/optical/driver.h"
#include "support/memory_source.h"

namespace vl::fs::optical {
namespace {

using vl::test::MemorySource;

struct Listed {
  std::string path;  // with a leading slash, as the driver gives it
  uint64_t size = 0;
};

// The regular files `7z l -slt` lists in an image.
std::vector<Listed> list_7z(const std::filesystem::path& image) {
  std::vector<Listed> out;
  auto text = vl::test::run_capture("7z l -slt " + vl::test::quoted(image.string()) + " 2>/dev/null");
  if (!text) return out;
  std::istringstream in(text->substr(std::min(text->size(), text->find("----------"))));
  std::string line;
  Listed cur;
  bool folder = false, have = false;
  auto flush = [&] {
    if (have && !folder) out.push_back(cur);
    cur = Listed{};
    folder = have = false;
  };
  while (std::getline(in, line)) {
    if (line.rfind("Path = ", 0) == 0) {
      flush();
      cur.path = line.substr(6);  // " name": the space becomes the leading slash
      cur.path[0] = '/';
      have = true;
    } else if (line.rfind("Size = ", 0) == 0) {
      cur.size = std::strtoull(line.c_str() + 7, nullptr, 10);
    } else if (line == "Folder = +") {
      folder = true;
    }
  }
  flush();
  return out;
}

std::vector<uint8_t> extract_7z(const std::filesystem::path& image, const std::string& path) {
  auto text = vl::test::run_capture("7z x -so " + vl::test::quoted(image.string()) + " " +
                                    vl::test::quoted(path.substr(1)) + " 2>/dev/null");
  return text ? std::vector<uint8_t>(text->begin(), text->end()) : std::vector<uint8_t>{};
}

uint64_t udfinfo_field(const std::filesystem::path& image, const std::string& key) {
  auto text = vl::test::run_capture("udfinfo " + vl::test::quoted(image.string()) + " 2>/dev/null");
  if (!text) return ~uint64_t{0};
  const auto at = text->find("\n" + key + "=");
  if (at == std::string::npos) return ~uint64_t{0};
  return std::strtoull(text->c_str() + at + key.size() + 2, nullptr, 10);
}

class UdfFilesImage : public vl::test::FixtureImageTest<OpticalDriver> {
 protected:
  void SetUp() override {
    open(vl::test::fixture_folder("make_optical_images.sh", "optical-sets",
                                  {"genisoimage", "xorriso", "isoinfo", "mkudffs", "udfinfo", "7z", "python3"}));
  }
};

// Every file 7z lists is found live with its path, size and bytes; udfinfo counts the same
// files and folders the writer recorded.
TEST_P(UdfFilesImage, EveryListedFileIsFoundWithItsPathSizeAndBytes) {
  MemorySource src(bytes_);
  auto run = vl::test::run_scan(driver_, src, ScanOptions{});
  ASSERT_TRUE(run.summary) << run.summary.error().message;
  EXPECT_EQ(run.summary->engine_id, "native.udf");
  const auto listed = list_7z(image_);
  EXPECT_EQ(listed.size(), udfinfo_field(image_, "numfiles"));
  EXPECT_EQ(udfinfo_field(image_, "numdirs"), 3u);
  size_t live = 0;
  for (const auto& c : run.candidates) live += c.is_deleted ? 0 : 1;
  EXPECT_EQ(live, listed.size());
  for (const auto& f : listed) {
    const RecoveryCandidate* c = run.by_path(f.path);
    ASSERT_NE(c, nullptr) << f.path;
    EXPECT_FALSE(c->is_deleted) << f.path;
    EXPECT_EQ(c->size_estimate, f.size) << f.path;
    EXPECT_EQ(c->confidence, Confidence::High) << f.path;
    EXPECT_EQ(c->confidence_reasons.front(), "udf_file_entry") << f.path;
    const auto want = extract_7z(image_, f.path);
    EXPECT_EQ(want.size(), f.size) << f.path;
    EXPECT_EQ(vl::test::inline_or_extent_bytes(src, *c), want) << f.path;
  }
  // The embedded file has no extents; the 16-bit OSTA name comes out as written.
  const RecoveryCandidate* readme = run.by_path("/README.txt");
  ASSERT_NE(readme, nullptr);
  EXPECT_TRUE(readme->inline_data.has_value());
  EXPECT_TRUE(readme->source_extents.empty());
  EXPECT_TRUE(vl::test::contains(readme->confidence_reasons, "udf_embedded_data"));
  EXPECT_NE(run.by_path("/\xc3\x9cn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9 \xce\xbd\xce\xb1\xce\xbc\xce\xb5.txt"), nullptr);
}

// Deleted files are judged by the partition's space bitmap: blocks still free, or taken by
// a later file; a file in a deleted folder is deleted with it.
TEST_P(UdfFilesImage, DeletedFilesAreJudgedByTheSpaceBitmap) {
  MemorySource src(bytes_);
  auto run = vl::test::run_scan(driver_, src, ScanOptions{});
  ASSERT_TRUE(run.summary);
  struct Case {
    const char* path;
    const char* source;  // the writer's input, or nothing when the blocks were reused
    const char* reason;
    const char* state;
    Confidence confidence;
  };
  const Case cases[] = {
      {"/deleted.txt", "deleted.txt", "udf_deleted_fid_file_entry_intact", "blocks_free_in_bitmap", Confidence::Medium},
      {"/Old/kid.txt", "kid.txt", "parent_directory_deleted", "blocks_free_in_bitmap", Confidence::Medium},
      {"/reused.txt", nullptr, "udf_deleted_fid_file_entry_intact", "blocks_reallocated", Confidence::Low},
  };
  size_t deleted = 0;
  for (const auto& c : run.candidates) deleted += c.is_deleted ? 1 : 0;
  EXPECT_EQ(deleted, std::size(cases));
  for (const Case& k : cases) {
    const RecoveryCandidate* c = run.by_path(k.path);
    ASSERT_NE(c, nullptr) << k.path;
    EXPECT_TRUE(c->is_deleted) << k.path;
    EXPECT_EQ(c->confidence, k.confidence) << k.path;
    EXPECT_EQ(c->confidence_reasons.front(), k.reason) << k.path;
    const bool free = std::string(k.state) == "blocks_free_in_bitmap";
    EXPECT_TRUE(vl::test::contains(free ? c->confidence_reasons : c->warnings, k.state)) << k.path;
    if (k.source) {
      EXPECT_EQ(vl::test::extent_bytes(src, *c), vl::test::read_file(dir_ / "udf" / k.source)) << k.path;
    }
  }
  // The reused file's first blocks now hold the newer file.
  const auto newer = vl::test::read_file(dir_ / "udf" / "newer.txt");
  auto reused = vl::test::extent_bytes(src, *run.by_path("/reused.txt"));
  ASSERT_TRUE(reused);
  ASSERT_GE(reused->size(), newer.size());
  EXPECT_TRUE(std::equal(newer.begin(), newer.end(), reused->begin()));
}

// With the metadata file's entry destroyed the file set is read through the mirror, and
// every file is still found.
TEST(UdfMetadataPartition, MirrorServesWhenTheMetadataFileIsLost) {
  for (const char* tool : {"genisoimage", "xorriso", "isoinfo", "mkudffs", "python3"}) {
    if (!vl::test::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  auto dir = vl::test::fixture_folder("make_optical_images.sh", "optical-sets");
  ASSERT_TRUE(dir) << dir.error().message();
  auto bytes = vl::test::read_file(*dir / "udf_meta.img");
  OpticalDriver driver;
  std::vector<RecoveryCandidate> before;
  {
    MemorySource src(bytes);
    auto run = vl::test::run_scan(driver, src, ScanOptions{});
    ASSERT_TRUE(run.summary);
    EXPECT_FALSE(run.has_warning("udf_metadata_file_damaged_mirror_used"));
    before = run.candidates;
  }
  // The metadata file's entry: an extended file entry (tag 266) of file type 250.
  size_t wiped = 0;
  for (size_t at = 0; at + 2048 <= bytes.size(); at += 2048) {
    if (bytes[at] == 0x0A && bytes[at + 1] == 0x01 && bytes[at + 27] == 250) {
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 2048, uint8_t{0});
      ++wiped;
    }
  }
  ASSERT_EQ(wiped, 1u);
  MemorySource src(bytes);
  auto run = vl::test::run_scan(driver, src, ScanOptions{});
  ASSERT_TRUE(run.summary);
  EXPECT_TRUE(run.has_warning("udf_metadata_file_damaged_mirror_used"));
  ASSERT_EQ(run.candidates.size(), before.size());
  for (const auto& c : before) {
    const RecoveryCandidate* m = run.by_path(*c.original_path);
    ASSERT_NE(m, nullptr) << *c.original_path;
    EXPECT_EQ(m->is_deleted, c.is_deleted);
    EXPECT_EQ(vl::test::extent_bytes(src, *m), vl::test::extent_bytes(src, c)) << *c.original_path;
    EXPECT_EQ(m->inline_data, c.inline_data);
  }
}

// A disc written in two sessions: the newest VAT lists the current files, the older one a
// file the second session dropped, which comes back as deleted from the earlier table.
TEST(UdfVirtualPartition, EarlierVatKeepsTheDroppedFile) {
  for (const char* tool : {"genisoimage", "xorriso", "isoinfo", "mkudffs", "udfinfo", "python3"}) {
    if (!vl::test::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  auto dir = vl::test::fixture_folder("make_optical_images.sh", "optical-sets");
  ASSERT_TRUE(dir) << dir.error().message();
  const auto image = *dir / "udf_vat.img";
  const auto bytes = vl::test::read_file(image);
  MemorySource src(bytes);
  OpticalDriver driver;
  auto run = vl::test::run_scan(driver, src, ScanOptions{});
  ASSERT_TRUE(run.summary) << run.summary.error().message;
  EXPECT_TRUE(run.has_warning("udf_vat_used"));
  EXPECT_FALSE(run.has_warning("udf_vat_not_found"));
  struct Case {
    const char* path;
    const char* source;
    bool deleted;
    const char* reason;
  };
  const Case cases[] = {
      {"/Documents/Quarterly Report.txt", "a.txt", false, "udf_file_entry"},
      {"/README.txt", "c.txt", false, "udf_file_entry"},
      {"/new.txt", "newer.txt", false, "udf_file_entry"},
      {"/old.txt", "deleted.txt", true, "earlier_vat_file"},
  };
  // Files that both tables describe are listed once, live.
  EXPECT_EQ(run.candidates.size(), std::size(cases));
  EXPECT_EQ(udfinfo_field(image, "numfiles"), 3u);
  for (const Case& k : cases) {
    const RecoveryCandidate* c = run.by_path(k.path);
    ASSERT_NE(c, nullptr) << k.path;
    EXPECT_EQ(c->is_deleted, k.deleted) << k.path;
    EXPECT_EQ(c->confidence_reasons.front(), k.reason) << k.path;
    EXPECT_EQ(c->confidence, Confidence::High) << k.path;
    EXPECT_EQ(vl::test::extent_bytes(src, *c), vl::test::read_file(*dir / "udf" / k.source)) << k.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, UdfFilesImage, ::testing::Values("udf_files.img", "udf_files102.img", "udf_meta.img"),
                         [](const auto& case_info) {
                           const std::string n = case_info.param;
                           return n.substr(0, n.find('.'));
                         });

}  // namespace
}  // namespace vl::fs::optical
