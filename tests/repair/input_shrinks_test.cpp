#include <gtest/gtest.h>

#include <filesystem>

#include "entry_support.h"
#include "repair/entry.h"
#include "repair_support.h"

namespace vl::repair {

using formats::Bytes;

namespace {

namespace fs = std::filesystem;
using test::ByteVec;

// A damaged file that shrinks while its rebuilt copy is written: the copy's failure to read
// the input is a fault of the source, not of the destination, and the file is read again
// the ordinary way; the one copy written is made from what that read gives.
TEST(ReferenceRepairInput, ShrinkingInputIsReadAgain) {
  test::ScratchDir scratch;
  ByteVec damaged = test::bytes_of(std::string("\0\0\0\x14" "ftypisom\0\0\0\0isom", 20));
  damaged.resize(2u << 20, 0x42);
  const ByteVec reference = test::bytes_of(std::string("\0\0\0\x14" "ftypisom\0\0\0\0isom", 20));
  test::write_file(scratch / "clip.mp4", damaged);
  test::write_file(scratch / "ref.mp4", reference);
  const uint64_t kept = 1u << 20;
  std::vector<uint64_t> seen;
  RepairServices services;
  services.mp4_reference_spliced = [&](Bytes d, Bytes, const CancelFlag&) -> Result<SplicedOutput> {
    seen.push_back(d.size());
    // The file is cut under the repair, after the rebuild looked at it.
    if (d.size() > kept) fs::resize_file(scratch / "clip.mp4", kept);
    SplicedOutput out;
    out.pieces.push_back({true, 0, d.size()});
    return out;
  };
  const fs::path dest = scratch / "out";
  fs::create_directories(dest);
  auto r = reference_repair(scratch / "clip.mp4", scratch / "ref.mp4", dest, test::repair_call(), services);
  ASSERT_TRUE(r) << error_kind_code(r.error().kind) << ": " << r.error().message;
  EXPECT_EQ(seen, (std::vector<uint64_t>{2u << 20, kept}));
  EXPECT_EQ(r->output_size, kept);
  EXPECT_EQ(fs::file_size(*r->output_path), kept);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dest)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// A file of 2 MiB that starts as a JPEG, at dir/photo.jpg; the engines below cut it to
// kKeptBytes under their first repair.
constexpr uint64_t kKeptBytes = 1u << 20;
ByteVec write_photo(const fs::path& dir) {
  ByteVec damaged = test::bytes_of(std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11));
  damaged.resize(2u << 20, 0x42);
  test::write_file(dir / "photo.jpg", damaged);
  return damaged;
}

// The repair of dir/photo.jpg by engine alone, into dir/out.
Result<RepairOutcome> repair_photo_with(const fs::path& dir, std::shared_ptr<const RepairEngine> engine) {
  RepairServices services;
  services.engines[FileKind::Jpeg] = std::move(engine);
  fs::create_directories(dir / "out");
  return repair_file_core(dir / "photo.jpg", dir / "out", test::repair_call(), services);
}

// An engine that copies what it is given, and cuts the file under it on its first repair.
class ShrinkingEngine final : public test::StubRepairEngine {
 public:
  ShrinkingEngine(fs::path file, uint64_t kept) : file_(std::move(file)), kept_(kept) {}
  std::string_view id() const override { return "shrinking"; }
  Result<RepairOutput> repair(Bytes bytes, const CancelFlag&) const override {
    seen.push_back(bytes.size());
    if (bytes.size() > kept_) fs::resize_file(file_, kept_);
    return RepairOutput{ByteVec(bytes.begin(), bytes.end()), {"copied"}};
  }
  mutable std::vector<uint64_t> seen;

 private:
  fs::path file_;
  uint64_t kept_;
};

// The repair of one file reads it through the same mapping: a copy made from pages that
// could not be read is not written, and the file is read again the ordinary way.
TEST(RepairInput, ShrinkingInputOfARepairIsReadAgain) {
  test::ScratchDir scratch;
  write_photo(scratch.path());
  auto engine = std::make_shared<ShrinkingEngine>(scratch / "photo.jpg", kKeptBytes);
  auto r = repair_photo_with(scratch.path(), engine);
  ASSERT_TRUE(r) << error_kind_code(r.error().kind) << ": " << r.error().message;
  EXPECT_EQ(engine->seen, (std::vector<uint64_t>{2u << 20, kKeptBytes}));
  ASSERT_TRUE(r->output_path);
  EXPECT_EQ(fs::file_size(*r->output_path), kKeptBytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch / "out"), fs::directory_iterator{}), 1);
}

// An engine that hands its whole input over as one range of a spliced copy, and cuts the file
// under it on its first repair; `read_through` says it read the range's pages already, so the
// range is written from the mapping rather than copied inside the kernel.
class ShrinkingPiecesEngine final : public test::StubRepairEngine {
 public:
  ShrinkingPiecesEngine(fs::path file, uint64_t kept, bool read_through)
      : file_(std::move(file)), kept_(kept), read_through_(read_through) {}
  std::string_view id() const override { return "shrinking-pieces"; }
  bool writes_pieces() const override { return true; }
  Result<RepairOutput> repair(Bytes, const CancelFlag&) const override { return fail(ErrorKind::Internal, "not used"); }
  Result<SplicedOutput> repair_pieces(Bytes bytes, const CancelFlag&) const override {
    seen.push_back(bytes.size());
    if (bytes.size() > kept_) fs::resize_file(file_, kept_);
    SplicedOutput out;
    out.pieces.push_back({true, 0, bytes.size()});
    out.actions = {"copied"};
    out.input_pages_read = read_through_;
    return out;
  }
  mutable std::vector<uint64_t> seen;

 private:
  fs::path file_;
  uint64_t kept_;
  bool read_through_;
};

// The same for a copy written in pieces, whether its ranges are copied inside the kernel or
// written from the mapping: the range the file no longer holds is a fault of the source, and
// the one copy written is made from the file read again.
TEST(RepairInput, ShrinkingInputOfASplicedRepairIsReadAgain) {
  for (const bool read_through : {false, true}) {
    SCOPED_TRACE(read_through ? "written from the mapping" : "copied inside the kernel");
    test::ScratchDir scratch;
    const ByteVec damaged = write_photo(scratch.path());
    auto engine = std::make_shared<ShrinkingPiecesEngine>(scratch / "photo.jpg", kKeptBytes, read_through);
    auto r = repair_photo_with(scratch.path(), engine);
    ASSERT_TRUE(r) << error_kind_code(r.error().kind) << ": " << r.error().message;
    EXPECT_EQ(engine->seen, (std::vector<uint64_t>{2u << 20, kKeptBytes}));
    ASSERT_TRUE(r->output_path);
    EXPECT_EQ(test::read_file(*r->output_path),
              ByteVec(damaged.begin(), damaged.begin() + static_cast<std::ptrdiff_t>(kKeptBytes)));
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch / "out"), fs::directory_iterator{}), 1);
  }
}

}  // namespace
}  // namespace vl::repair
