// Real files made by real tools, placed at known offsets in random data, carved back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "carving/hit.h"
#include "carving/identify.h"
#include "carving_support.h"
#include "support/fixtures.h"
#include "support/memory_source.h"

namespace vl::carving {
namespace {

using test::Bytes;
namespace fs = std::filesystem;

// Families whose structure walk is built: every family but the signature-only one; for a
// row of that family only the place and the kind are checked.
const std::set<uint8_t> kWalkedFamilies = [] {
  std::set<uint8_t> all;
  for (uint8_t f = 0; f < kFamilyCount; ++f) {
    if (f != kFamilySignatureOnly) all.insert(f);
  }
  return all;
}();

struct RealFile {
  const char* name;
  uint64_t offset;
  const char* row;       // the catalogue row that finds it
  FileKind kind;         // its kind once its family walks its structure
};

const RealFile kFiles[] = {
    {"photo.jpg", 1 << 20, "jpeg", FileKind::Jpeg},
    {"progressive.jpg", (2 << 20) + 512, "jpeg", FileKind::Jpeg},
    {"image.png", 3 << 20, "png", FileKind::Png},
    {"doc.pdf", (3 << 20) + (512 << 10), "pdf", FileKind::Pdf},
    {"archive.zip", 4 << 20, "zip", FileKind::Zip},
    {"doc.docx", 5 << 20, "zip", FileKind::Docx},
    {"clip.mp4", 6 << 20, "isobmff", FileKind::Mp4},
};

class RealFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto dir = vl::test::fixture_folder("carving/make_files.sh", "carving",
                                              {"convert", "qpdf", "zip", "unzip", "ffmpeg", "ffprobe"});
    if (!dir) {
      missing_ = dir.error().message();
      return;
    }
    for (const RealFile& f : kFiles) {
      std::ifstream in(*dir / f.name, std::ios::binary);
      files_[f.name] = Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << missing_;
  }

  static Bytes random_image(size_t size, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes image(size);
    for (auto& b : image) b = static_cast<uint8_t>(rng());
    return image;
  }
  static const RecoveryCandidate* at(const std::vector<RecoveryCandidate>& cs, uint64_t offset) {
    for (const auto& c : cs) {
      if (c.candidate_id == "carve:" + std::to_string(offset)) return &c;
    }
    return nullptr;
  }

  static inline std::string missing_;
  static inline std::map<std::string, Bytes> files_;
};

TEST_F(RealFilesTest, EachFileIsFoundAtItsOffset) {
  Bytes image = random_image(7 << 20, 21);
  for (const RealFile& f : kFiles) test::place(image, f.offset, files_[f.name]);
  vl::test::MemorySource src(image);
  const auto cat = build_signature_catalog();

  CarveOptions o = test::sequential_options();
  const auto seq = test::run_carve(src, o);
  o.threads = 4;
  o.task_span = 1 << 20;
  const auto par = test::run_carve(src, o);
  ASSERT_EQ(par.candidates, seq.candidates);

  for (const RealFile& f : kFiles) {
    SCOPED_TRACE(f.name);
    const Bytes& file = files_[f.name];
    const RecoveryCandidate* c = at(seq.candidates, f.offset);
    ASSERT_NE(c, nullptr);
    const auto row = std::find_if(cat.begin(), cat.end(), [&](const SignatureRow& r) { return r.name == f.row; });
    EXPECT_EQ(c->confidence_reasons.front(), std::string("signature:") + f.row);
    if (!kWalkedFamilies.contains(row->family)) {
      const auto kinds = family_kinds(row->family, row->kind);
      EXPECT_NE(std::find(kinds.begin(), kinds.end(), c->detected_type), kinds.end());
      continue;
    }
    EXPECT_EQ(c->detected_type, f.kind);
    ASSERT_EQ(c->size_estimate, file.size());
    ASSERT_EQ(c->source_extents.size(), 1u);
    const Extent& e = c->source_extents[0];
    EXPECT_TRUE(std::equal(file.begin(), file.end(), image.begin() + static_cast<std::ptrdiff_t>(e.source_offset)));
    EXPECT_EQ(e.length, file.size());
    EXPECT_EQ(c->head_hash, sha256_hex(std::span(file).first(std::min<size_t>(file.size(), 4096))));
    EXPECT_GE(c->confidence, Confidence::Medium);
    EXPECT_EQ(c->warnings, std::vector<std::string>{"assumes_contiguous"});
  }
}

TEST_F(RealFilesTest, CutShortAndOverwrittenJpegs) {
  const Bytes& photo = files_["photo.jpg"];
  Bytes image = random_image(3 << 20, 22);

  // Overwritten in the middle by foreign data that starts with a stand-alone marker.
  const uint64_t over_at = 1 << 20;
  const uint64_t hole = 8192;
  Bytes overwritten = photo;
  const uint64_t hole_at = photo.size() / 2 / 4096 * 4096;
  Bytes foreign = random_image(hole, 23);
  foreign[0] = 0xFF;
  foreign[1] = 0x01;
  foreign[2] = 0x00;
  std::copy(foreign.begin(), foreign.end(), overwritten.begin() + static_cast<std::ptrdiff_t>(hole_at));
  test::place(image, over_at, overwritten);

  // Cut short by the end of the source.
  // (on a sector, and not right after a 0xFF, which would read as "truncated")
  uint64_t cut_len = photo.size() * 6 / 10 / 512 * 512;
  while (photo[cut_len - 1] == 0xFF) cut_len -= 512;
  const uint64_t cut_at = image.size() - cut_len;
  test::place(image, cut_at, Bytes(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(cut_len)));

  vl::test::MemorySource src(image);
  const auto out = test::run_carve(src, test::sequential_options());

  const RecoveryCandidate* broken = at(out.candidates, over_at);
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->detected_type, FileKind::Jpeg);
  EXPECT_EQ(broken->confidence, Confidence::Low);
  EXPECT_EQ(broken->size_estimate, hole_at + 2);
  EXPECT_EQ(broken->confidence_reasons, (std::vector<std::string>{"signature:jpeg", "structure_broken_before_eoi"}));
  EXPECT_EQ(broken->warnings, (std::vector<std::string>{"assumes_contiguous", "truncated_or_corrupt"}));

  const RecoveryCandidate* cut = at(out.candidates, cut_at);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->confidence, Confidence::Low);
  EXPECT_EQ(cut->size_estimate, cut_len);
  EXPECT_EQ(cut->confidence_reasons, (std::vector<std::string>{"signature:jpeg", "eoi_not_found"}));
  EXPECT_EQ(cut->warnings, (std::vector<std::string>{"assumes_contiguous", "truncated_or_too_large"}));
}

TEST_F(RealFilesTest, IdentificationOfARealJpeg) {
  const Bytes& photo = files_["photo.jpg"];
  auto hits = identify_by_signature(photo, build_signature_catalog());
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].signature, "jpeg");
  EXPECT_EQ(hits[0].file_type, FileKind::Jpeg);
  EXPECT_EQ(hits[0].extension, "jpg");
  EXPECT_EQ(hits[0].length, photo.size());
  EXPECT_TRUE(hits[0].covers_whole_input);
  EXPECT_EQ(hits[0].reasons.front(), "signature:jpeg");
  Bytes trailing = photo;
  trailing.insert(trailing.end(), 1000, 0x41);
  hits = identify_by_signature(trailing, build_signature_catalog());
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].length, photo.size());
  EXPECT_FALSE(hits[0].covers_whole_input);
  EXPECT_TRUE(identify_by_signature({}, build_signature_catalog()).empty());
  EXPECT_TRUE(identify_by_signature(std::span(photo).first(2), build_signature_catalog()).empty());
}

}  // namespace
}  // namespace vl::carving
