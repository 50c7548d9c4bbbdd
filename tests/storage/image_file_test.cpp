#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "storage/image_file.h"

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
  EXPECT_EQ(folder.error(), DomainError(ErrorKind::SourceReadError, "source is a directory: " + dir.string()));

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

TEST(PathFingerprintTest, SixteenHexDigitsOfExactPath) {
  EXPECT_EQ(path_fingerprint(""), "cbf29ce484222325");
  EXPECT_EQ(path_fingerprint("a"), "af63dc4c8601ec8c");
  EXPECT_NE(path_fingerprint("C:\\x\\a.img"), path_fingerprint("C:/x/a.img"));
  EXPECT_NE(path_fingerprint("a.img"), path_fingerprint("A.img"));
}

}  // namespace
}  // namespace vl::storage
