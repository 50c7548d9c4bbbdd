#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <unistd.h>

#include "storage/image_file.h"
#include "storage/source.h"
#include "storage/source_end.h"

namespace vl::storage {
namespace {

TEST(ImageFileSourceTest, ReadsAndRefusesFolders) {
  auto dir = std::filesystem::temp_directory_path() / "vl_image_file_test";
  std::filesystem::create_directories(dir);
  auto file = dir / "disk.img";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 1000; ++i) out.put(static_cast<char>(i & 0xFF));
  }
  auto src = open_component_file(file.string());
  ASSERT_TRUE(src.has_value());
  EXPECT_EQ((*src)->len(), 1000u);
  EXPECT_EQ((*src)->description(), "image:" + path_fingerprint(file.string()));
  std::vector<uint8_t> buf(100);
  EXPECT_EQ((*src)->read_at(990, buf).value(), 10u);
  EXPECT_EQ(buf[0], static_cast<uint8_t>(990 & 0xFF));
  EXPECT_EQ((*src)->read_at(1000, buf).value(), 0u);

  auto folder = open_component_file(dir.string());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), DomainError(ErrorKind::DestinationInvalid, "source is a directory: " + dir.string()));

  auto missing = open_component_file((dir / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "entity not found: " + (dir / "nope").string());
  // A FIFO would block a plain open until a writer appears: it is refused at once.
  auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = open_component_file(fifo.string());
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error().kind, ErrorKind::NotSupported);
  std::filesystem::remove_all(dir);
}

// A file cut short after it was opened: reads inside its opened length give what is still
// there, and a read that finds nothing there is an error, never an empty success; the scan's
// check finds where the data now ends.
TEST(ImageFileSourceTest, AFileThatShrankAfterOpeningReadsWhatIsLeftAndFailsPastIt) {
  auto dir = std::filesystem::temp_directory_path() / ("vl_image_file_shrink_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "disk.img";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 8192; ++i) out.put(static_cast<char>(i & 0xFF));
  }
  auto src = open_component_file(file.string());
  ASSERT_TRUE(src.has_value());
  EXPECT_EQ(shrunk_end(**src), std::nullopt);  // still whole
  std::filesystem::resize_file(file, 4000);
  EXPECT_EQ((*src)->len(), 8192u);  // the length taken when opened
  std::vector<uint8_t> buf(1024);
  EXPECT_EQ((*src)->read_at(0, buf).value(), 1024u);
  // Across the new end: what is left, then the error at the offset where the data stopped.
  ASSERT_EQ((*src)->read_at(3584, buf).value(), 416u);
  EXPECT_EQ(buf[415], static_cast<uint8_t>(3999 & 0xFF));
  for (uint64_t at : {4000u, 6000u, 8191u}) {
    auto got = (*src)->read_at(at, buf);
    ASSERT_FALSE(got.has_value()) << at;
    EXPECT_EQ(got.error(), DomainError(ErrorKind::SourceReadError, "short read")) << at;
  }
  EXPECT_EQ((*src)->read_at(8192, buf).value(), 0u);  // the opened length's end stays the end
  EXPECT_FALSE(read_exact_at(**src, 3584, buf).has_value());
  std::vector<BatchRead> reads{{0, std::span(buf).first(512)}, {6144, std::span(buf).subspan(512, 512)}};
  (*src)->read_batch(reads);
  EXPECT_TRUE(reads[0].ok);
  EXPECT_FALSE(reads[1].ok);
  EXPECT_EQ(shrunk_end(**src), 4000u);
  // Through the block cache, which may still hold the bytes that are gone.
  auto cached = open_image(file.string(), ImageKind::Raw, platform::Executor::process());
  ASSERT_TRUE(cached.has_value());
  std::filesystem::resize_file(file, 512);
  EXPECT_EQ(shrunk_end(**cached), 512u);
  std::filesystem::resize_file(file, 0);
  EXPECT_EQ(shrunk_end(**cached), 0u);
  std::filesystem::remove_all(dir);
}

TEST(PathFingerprintTest, SixteenHexDigitsOfExactPath) {
  EXPECT_EQ(path_fingerprint(""), "cbf29ce484222325");
  EXPECT_EQ(path_fingerprint("a"), "af63dc4c8601ec8c");
  EXPECT_NE(path_fingerprint("C:\\x\\a.img"), path_fingerprint("C:/x/a.img"));
  EXPECT_NE(path_fingerprint("a.img"), path_fingerprint("A.img"));
}

}  // namespace
}  // namespace vl::storage
