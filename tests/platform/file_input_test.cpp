/*
 * Puts real files through FileInput and hands the open input to the JSON readers. An empty piece
 * from next() can mean the end of the text or a failed read, so the tests ask status() once
 * reading is over to tell the two apart.
 */
#include "platform/file_input.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "domain/json/session_json.h"
#include "support/scratch.h"

namespace vl::platform {
namespace {

namespace fs = std::filesystem;

using test::file_text;
using test::Scratch;

TEST(FileInputTest, ReadsAFileForTheJsonReader) {
  const std::string path = std::string(VL_SOURCE_DIR) + "/tests/domain/golden/generic_input.json";
  auto input = FileInput::open(path);
  ASSERT_TRUE(input) << input.error().message;
  json::Reader r(**input);
  nlohmann::json v;
  ASSERT_TRUE(r.read_value(v) && r.finish()) << r.error();
  EXPECT_TRUE((*input)->status());
  EXPECT_EQ(v, *json::parse_value(file_text(path)));
}

// A session larger than one piece is written in pieces and read back across piece borders.
TEST(FileInputTest, LargeSessionStreamsThroughAFile) {
  Session s;
  s.source_path = "/dev/sdc";
  for (int i = 0; i < 20000; ++i) {
    RecoveryCandidate c = new_candidate("carve:" + std::to_string(i), "native.carve", FileKind::Jpeg,
                                        DiscoveryMethod::SignatureCarving);
    c.size_estimate = static_cast<uint64_t>(i) * 4096;
    // Size and extent both grow with i, so a dropped, repeated or swapped candidate breaks the
    // final comparison. For i = 3 they start from 12288 and 24576.
    c.source_extents.push_back({static_cast<uint64_t>(i) * 8192, 4096, false});
    s.candidates.push_back(std::move(c));
  }
  Scratch scratch;
  const std::string path = (scratch.dir / "session.json").string();
  {
    // The stream lives in its own block: its destructor flushes and closes the file, and without
    // that the size check and the reader below could meet a file that is still short.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    size_t pieces = 0;
    auto st = json::write_session(s, [&](std::string_view piece) -> Status {
      ++pieces;
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      return {};
    });
    ASSERT_TRUE(st);
    EXPECT_GT(pieces, 1u);  // handed over in pieces, never as one text
  }
  // A file that fits in one chunk would cross no piece border and the test would prove nothing.
  ASSERT_GT(fs::file_size(path), FileInput::kChunk);
  auto input = FileInput::open(path);
  ASSERT_TRUE(input) << input.error().message;
  auto back = json::read_session(**input);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE((*input)->status());
  EXPECT_EQ(*back, s);
}

// A missing file fails to open; a folder opens, but its first read fails, ends the text and
// is kept.
TEST(FileInputTest, ReportsOpenAndReadFailures) {
  Scratch scratch;
  auto missing = FileInput::open((scratch.dir / "missing.json").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), error_from_errno(ENOENT));

  auto folder = FileInput::open(scratch.dir.string());
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_TRUE((*folder)->next().empty());
  ASSERT_FALSE((*folder)->status());
  EXPECT_EQ((*folder)->status().error(), error_from_errno(EISDIR));
  EXPECT_TRUE((*folder)->next().empty());
  // The failed input looks like an empty text to the parser, and an empty text is no session.
  EXPECT_FALSE(json::read_session(**folder));
}

}  // namespace
}  // namespace vl::platform
