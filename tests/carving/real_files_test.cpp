// Real files made by real tools, placed at known offsets in random data, carved back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "carving/hit.h"
#include "carving/identify.h"
#include "carving_support.h"
#include "platform/executor.h"
#include "platform/file_system.h"
#include "storage/source.h"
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
  // The family numbers run from 0 up to but not including kFamilyCount, so a family added below
  // that count is walked here without an edit to this set.
  for (uint8_t f = 0; f < kFamilyCount; ++f) {
    if (f != kFamilySignatureOnly) all.insert(f);
  }
  return all;
}();

// One fixture. The name is both the file name in the fixture directory and the key into files_,
// and the offset is the byte position in the image where the file is placed and must be found
// again.
struct RealFile {
  const char* name;
  uint64_t offset;
  const char* row;       // the catalogue row that finds it
  FileKind kind;         // its kind once its family walks its structure
};

// Each offset is a multiple of 512, but 2097664 (2 MiB + 512) is not a multiple of 4096, so the
// carve has to look at sector starts and not only at 4 KiB steps. The gaps limit the file sizes:
// image.png has to fit into the 512 KiB before doc.pdf, because the files are placed in table
// order and a later one would overwrite its tail.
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

  // Filler that is the same on each run: the standard fixes the output of mt19937_64 for a given
  // seed, and each byte is the low eight bits of one draw. A failing test can therefore be
  // repeated with the same image.
  static Bytes random_image(size_t size, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes image(size);
    for (auto& b : image) b = static_cast<uint8_t>(rng());
    return image;
  }
  // Looks a candidate up by its id, which carries the offset in decimal: 1 << 20 is
  // "carve:1048576". The result points into cs, so the vector must outlive it, and it is null when
  // nothing was carved at that offset.
  static const RecoveryCandidate* at(const std::vector<RecoveryCandidate>& cs, uint64_t offset) {
    for (const auto& c : cs) {
      if (c.candidate_id == "carve:" + std::to_string(offset)) return &c;
    }
    return nullptr;
  }

  // Empty means the fixtures can be used; otherwise it holds the reason for the skip.
  static inline std::string missing_;
  static inline std::map<std::string, Bytes> files_;
};

TEST_F(RealFilesTest, EachFileIsFoundAtItsOffset) {
  Bytes image = random_image(7 << 20, 21);
  for (const RealFile& f : kFiles) test::place(image, f.offset, files_[f.name]);
  vl::test::MemorySource src(image);
  const auto cat = build_signature_catalog();

  // The same image is carved in one sequence and then by four threads in 1 MiB tasks. The offsets
  // 1, 3, 4, 5 and 6 MiB are multiples of that span, so the split must neither lose nor double a
  // file there. As both lists must be equal, the checks below need to look at the sequential one
  // only.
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
    // Fatal, because the pointer is dereferenced right after.
    ASSERT_NE(c, nullptr);
    const auto row = std::find_if(cat.begin(), cat.end(), [&](const SignatureRow& r) { return r.name == f.row; });
    EXPECT_EQ(c->confidence_reasons.front(), std::string("signature:") + f.row);
    if (!kWalkedFamilies.contains(row->family)) {
      // Without a structure walk the exact kind is not settled, so each kind the family can yield
      // is accepted, and the size, extent and hash checks are passed over.
      const auto kinds = family_kinds(row->family, row->kind);
      EXPECT_NE(std::find(kinds.begin(), kinds.end(), c->detected_type), kinds.end());
      continue;
    }
    EXPECT_EQ(c->detected_type, f.kind);
    ASSERT_EQ(c->size_estimate, file.size());
    ASSERT_EQ(c->source_extents.size(), 1u);
    const Extent& e = c->source_extents[0];
    // This form of std::equal reads file.size() bytes from the image without knowing where the
    // image ends. The size and the single extent are asserted first, so the comparison starts from
    // a checked result.
    EXPECT_TRUE(std::equal(file.begin(), file.end(), image.begin() + static_cast<std::ptrdiff_t>(e.source_offset)));
    EXPECT_EQ(e.length, file.size());
    // The head hash covers at most 4096 bytes: a file of 10000 bytes is hashed over its first
    // 4096, one of 300 bytes as a whole. The minimum is needed because first() must not go past
    // the end of the span.
    EXPECT_EQ(c->head_hash, sha256_hex(std::span(file).first(std::min<size_t>(file.size(), 4096))));
    EXPECT_GE(c->confidence, Confidence::Medium);
    EXPECT_EQ(c->warnings, std::vector<std::string>{"assumes_contiguous"});
  }
}

// Two damaged copies of one photo share an image, and each must be reported with low confidence
// and with its own reason, warning and size.
TEST_F(RealFilesTest, CutShortAndOverwrittenJpegs) {
  const Bytes& photo = files_["photo.jpg"];
  Bytes image = random_image(3 << 20, 22);

  // Overwritten in the middle by foreign data that starts with a stand-alone marker.
  const uint64_t over_at = 1 << 20;
  const uint64_t hole = 8192;
  Bytes overwritten = photo;
  // Half the file, rounded down to 4096: for 100000 bytes, 50000 / 4096 gives 12 and the hole
  // starts at 49152. The photo must reach at least 8192 bytes past that point, as the copy below
  // checks no end.
  const uint64_t hole_at = photo.size() / 2 / 4096 * 4096;
  Bytes foreign = random_image(hole, 23);
  foreign[0] = 0xFF;
  foreign[1] = 0x01;
  // After the two-byte marker another marker would have to start with 0xFF. This zero cannot, so
  // the structure breaks at byte 2 of the hole, which is where the expected size hole_at + 2 comes
  // from. With a random byte the break could fall elsewhere.
  foreign[2] = 0x00;
  std::copy(foreign.begin(), foreign.end(), overwritten.begin() + static_cast<std::ptrdiff_t>(hole_at));
  test::place(image, over_at, overwritten);

  // Cut short by the end of the source.
  // (on a sector, and not right after a 0xFF, which would read as "truncated")
  uint64_t cut_len = photo.size() * 6 / 10 / 512 * 512;
  while (photo[cut_len - 1] == 0xFF) cut_len -= 512;
  // Sets the piece flush against the end of the image. Both lengths are multiples of 512, so the
  // start is on a sector too: a cut_len of 59904 gives 3145728 - 59904 = 3085824, which is sector
  // 6027.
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
  // No end marker comes before the source runs out, so the estimate is all that is left from the
  // start of the file.
  EXPECT_EQ(cut->size_estimate, cut_len);
  EXPECT_EQ(cut->confidence_reasons, (std::vector<std::string>{"signature:jpeg", "eoi_not_found"}));
  EXPECT_EQ(cut->warnings, (std::vector<std::string>{"assumes_contiguous", "truncated_or_too_large"}));
}

// An image file whose runs of zeros are holes of the file (not stored, read as zeros without a
// read) is carved as the same bytes read one by one: real files whole beside holes, a header in
// the last bytes before a hole, files whose middle a hole took with their footers just after it,
// headers right at and just after a hole's end, a row whose header lies far past its position
// (which lies inside a hole), holes across chunk and span edges, at the start and at the end.
TEST_F(RealFilesTest, SparseImageFilesCarveAsTheirZerosReadOneByOne) {
  constexpr uint64_t M = 1 << 20;
  const uint64_t size = 24 * M;
  Bytes image = random_image(size, 31);
  std::vector<ByteRange> holes = {{0, M / 2},
                                  {2 * M, 3 * M},
                                  {4 * M, 4 * M + 512 * 1024},
                                  {5 * M + 512 * 1024, 7 * M + 512 * 1024},
                                  {9 * M, 9 * M + 160 * 1024},
                                  {11 * M, 14 * M},
                                  {16 * M, 16 * M + 300 * 1024},
                                  {18 * M, 19 * M},
                                  {21 * M, size}};
  for (const auto& [from, to] : holes) {
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(from), image.begin() + static_cast<std::ptrdiff_t>(to), 0);
  }
  test::place(image, M, files_["photo.jpg"]);
  test::place(image, 3 * M, files_["doc.pdf"]);
  // Headers in the last bytes before a hole: the rest of each file falls into it.
  auto cut_by = [&](const ByteRange& hole, const char* name, uint64_t head) {
    const Bytes& f = files_[name];
    test::place(image, hole.first - head, Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(head)));
  };
  cut_by(holes[1], "progressive.jpg", 512);
  cut_by(holes[1], "photo.jpg", 3);
  cut_by(holes[5], "image.png", 8);
  cut_by(holes[7], "photo.jpg", 1024);
  // Files whose middle a hole takes: their heads end at its start, their ends (a footer, a
  // central directory) follow it.
  auto across = [&](const ByteRange& hole, const char* name, uint64_t head, uint64_t tail) {
    const Bytes& f = files_[name];
    head = std::min<uint64_t>(head, f.size() / 2);
    tail = std::min<uint64_t>(tail, f.size() - head);
    test::place(image, hole.first - head, Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(head)));
    test::place(image, hole.second, Bytes(f.end() - static_cast<std::ptrdiff_t>(tail), f.end()));
  };
  across(holes[2], "doc.pdf", 4096, 100);
  across(holes[3], "archive.zip", 700, 22);
  across(holes[4], "photo.jpg", 5000, 2);
  across(holes[6], "doc.docx", 512, 4096);
  // Headers at a hole's end and just after it.
  test::place(image, 14 * M, files_["clip.mp4"]);
  test::place(image, 19 * M + 512, files_["image.png"]);
  test::place(image, 19 * M + 4097, files_["photo.jpg"]);
  // A row whose header lies 100,000 bytes past its position: from a position inside the hole,
  // its header is just after the hole's end.
  const uint64_t far = 100'000;
  const uint64_t far_position = 19 * M - 195 * 512;
  const Bytes far_header = {0x5A, 0xA5, 0x5A, 0xC3};
  test::place(image, far_position + far, far_header);
  // A chunk's buffer holds the chunk before it where a hole is not read: headers there, at the
  // places of a hole's first bytes that positions before it look at and of its last bytes,
  // must not be seen again through the hole (in 1 MiB chunks on one thread).
  const Bytes stale_header = {0xC3, 0x5A, 0xA5, 0x3C};
  auto repeat = [&](uint64_t from, uint64_t to, const Bytes& header) {
    for (uint64_t at = from; at + header.size() <= to; at += 512) test::place(image, at, header);
  };
  repeat(4 * M + 512 * 1024 + 4096, 4 * M + 512 * 1024 + 110 * 1024, far_header);
  repeat(18 * M - 110 * 1024, 18 * M - 2048, stale_header);
  for (const auto& [from, to] : holes) {
    ASSERT_TRUE(std::all_of(image.begin() + static_cast<std::ptrdiff_t>(from),
                            image.begin() + static_cast<std::ptrdiff_t>(to), [](uint8_t b) { return b == 0; }))
        << "a file placed over the hole at " << from;
  }

  // Only the blocks holding a byte that is not zero are written: the rest stays a hole.
  const fs::path path = fs::path(::testing::TempDir()) / ("vl_sparse_" + std::to_string(::getpid()) + ".dd");
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    constexpr size_t B = 4096;
    for (size_t at = 0; at < image.size(); at += B) {
      const auto block = std::span(image).subspan(at, std::min(B, image.size() - at));
      if (std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; })) continue;
      ASSERT_EQ(::pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)), static_cast<ssize_t>(block.size()));
    }
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(image.size())), 0);
    ::close(fd);
  }
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto found = platform::file_holes(fd, 0, image.size(), 100);
    ::close(fd);
    if (found.empty()) {
      fs::remove(path);
      GTEST_SKIP() << "the file system of " << ::testing::TempDir() << " keeps no holes";
    }
    // Every hole made is one the file system tells (it may tell more, of zeros the files hold).
    for (const auto& [from, to] : holes) {
      EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const ByteRange& h) {
        return h.first <= from && to <= h.second;
      })) << from;
    }
  }
  auto source = storage::open_image(path.string(), storage::ImageKind::Raw, platform::Executor::process());
  ASSERT_TRUE(source) << source.error().message;
  vl::test::MemorySource memory(image, 512, (*source)->description());

  struct Case {
    ScanMode mode;
    uint64_t chunk;
    uint64_t span;
    uint32_t threads;
  };
  const Case cases[] = {{ScanMode::Recommended, 4 * M, 32 * M, 1},
                        {ScanMode::Recommended, M, 2 * M, 1},
                        {ScanMode::Recommended, M, 2 * M, 4},
                        {ScanMode::DeepSignature, 4 * M, 32 * M, 1},
                        {ScanMode::DeepSignature, M, 3 * M, 4}};
  const std::vector<ByteRange> excluded = {{2 * M - 100, 2 * M + 4096}, {12 * M, 13 * M}, {19 * M - 4096, 19 * M}};
  for (const Case& c : cases) {
    for (const bool far_row : {false, true}) {
      for (const auto& ex : {std::vector<ByteRange>{}, excluded}) {
        for (const auto& kinds : {std::vector<FileKind>{}, std::vector<FileKind>{FileKind::Pdf, FileKind::Png}}) {
          CarveOptions options = test::sequential_options(c.mode);
          options.threads = c.threads;
          options.chunk_size = c.chunk;
          options.task_span = c.span;
          if (far_row) {
            options.catalogue.push_back(make_signature_row("far", FileKind::Unknown, far_header, far, std::nullopt,
                                                           4 * M, kFamilySignatureOnly));
            options.catalogue.back().custom = true;
          }
          options.catalogue.push_back(make_signature_row("stale", FileKind::Unknown, stale_header, 0, std::nullopt,
                                                         4096, kFamilySignatureOnly));
          options.catalogue.back().custom = true;
          ScanOptions scan;
          scan.file_kinds = kinds;
          const std::string label = std::to_string(static_cast<int>(c.mode)) + " " + std::to_string(c.chunk) + " " +
                                    std::to_string(c.threads) + " " + std::to_string(far_row) + " " +
                                    std::to_string(ex.size()) + " " + std::to_string(kinds.size());
          auto sparse = test::run_carve(**source, options, scan, CancelFlag(), ex);
          auto read = test::run_carve(memory, options, scan, CancelFlag(), ex);
          sparse.summary.elapsed_ms = read.summary.elapsed_ms = 0;
          EXPECT_EQ(sparse.summary, read.summary) << label;
          EXPECT_EQ(sparse.candidates, read.candidates) << label;
          if (c.threads == 1) {
            EXPECT_EQ(sparse.progress, read.progress) << label;
          }
          EXPECT_GE(sparse.candidates.size(), kinds.empty() ? 7u : 2u) << label;
          if (far_row && kinds.empty()) {
            EXPECT_NE(at(sparse.candidates, far_position), nullptr) << label;
          }
        }
      }
    }
  }
  fs::remove(path);
}

// A scan of every byte passes over runs of zero bytes no further than where a header that
// begins with zeros, or lies past its position, could start: real MP4s (their box size's zero
// bytes before "ftyp" at offset 4) and a row whose header begins with five zeros, at offsets all over a
// 512-byte sector after long runs of zeros and after short ones, are each found at their place.
TEST_F(RealFilesTest, DeepScanFindsHeadersThatBeginWithZerosAfterRunsOfZeros) {
  const Bytes& clip = files_["clip.mp4"];
  ASSERT_EQ(Bytes(clip.begin(), clip.begin() + 3), (Bytes{0, 0, 0}));
  const Bytes zero_led = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x7E};
  Bytes image(8 << 20, 0);
  std::vector<uint64_t> clips;
  std::vector<uint64_t> rows;
  uint64_t next = 64 << 10;
  for (uint64_t k = 0; next + clip.size() + 1024 < image.size(); ++k) {
    next = next / 512 * 512 + 1 + (k * 37) % 511;
    test::place(image, next, clip);
    clips.push_back(next);
    next += clip.size() + (k % 3 == 0 ? 100 : 70'000) + k % 5;
    test::place(image, next, zero_led);
    rows.push_back(next);
    next += 4096 + 3 * k;
  }
  ASSERT_GE(clips.size(), 10u);
  CarveOptions options = test::sequential_options(ScanMode::DeepSignature);
  options.catalogue.push_back(
      make_signature_row("zero-led", FileKind::Unknown, zero_led, 0, std::nullopt, 64, kFamilySignatureOnly));
  options.catalogue.back().custom = true;
  vl::test::MemorySource src(image);
  const auto out = test::run_carve(src, options);
  for (uint64_t offset : clips) {
    const RecoveryCandidate* c = at(out.candidates, offset);
    ASSERT_NE(c, nullptr) << offset;
    EXPECT_EQ(c->detected_type, FileKind::Mp4) << offset;
    EXPECT_EQ(c->size_estimate, clip.size()) << offset;
  }
  for (uint64_t offset : rows) EXPECT_NE(at(out.candidates, offset), nullptr) << offset;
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
  // Bytes after the end of the image must not count: the length stays that of the photo, and only
  // the flag for the whole input changes.
  trailing.insert(trailing.end(), 1000, 0x41);
  hits = identify_by_signature(trailing, build_signature_catalog());
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].length, photo.size());
  EXPECT_FALSE(hits[0].covers_whole_input);
  EXPECT_TRUE(identify_by_signature({}, build_signature_catalog()).empty());
  // Two bytes, FF D8, are too few to match the signature, and an empty input gives an empty list,
  // not an error.
  EXPECT_TRUE(identify_by_signature(std::span(photo).first(2), build_signature_catalog()).empty());
}

}  // namespace
}  // namespace vl::carving
