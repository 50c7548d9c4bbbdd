#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/output_file.h"
#include "support/os_code.h"
#include "support/scratch.h"

namespace vl::platform {
namespace {

namespace fs = std::filesystem;

using test::code_of;

using test::file_text;
using test::Scratch;

// A finished file holds every byte and stays; one dropped before finish() is gone; an
// existing name or a planted link is never opened, and the link's target is left alone.
TEST(OutputFileTest, CreatesExclusivelyAndRemovesUnfinished) {
  Scratch s;
  const fs::path kept = s.dir / "kept.bin";
  {
    auto file = OutputFile::create(kept.string());
    ASSERT_TRUE(file) << file.error().message;
    const std::string big(3 << 20, 'x');
    ASSERT_TRUE(file->write(big));
    ASSERT_TRUE(file->write(std::string_view("tail")));
    ASSERT_TRUE(file->finish());
  }
  EXPECT_EQ(fs::file_size(kept), (3u << 20) + 4);
  EXPECT_TRUE(file_text(kept).ends_with("xtail"));

  const fs::path dropped = s.dir / "dropped.bin";
  {
    auto file = OutputFile::create(dropped.string());
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(std::string_view("half")));
  }
  EXPECT_FALSE(fs::exists(dropped));

  auto again = OutputFile::create(kept.string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::DestinationInvalid);
  EXPECT_EQ(again.error().message, "File exists (os error 17)");
  EXPECT_EQ(fs::file_size(kept), (3u << 20) + 4);

  const fs::path target = s.dir / "target.txt";
  std::ofstream(target) << "keep me";
  fs::create_symlink(target, s.dir / "link.txt");
  EXPECT_FALSE(OutputFile::create((s.dir / "link.txt").string()));
  EXPECT_FALSE(create_exclusive((s.dir / "link.txt").string(), 0644));
  EXPECT_EQ(file_text(target), "keep me");

  auto dir = open_folder(s.dir.string());
  ASSERT_TRUE(dir);
  EXPECT_EQ(create_exclusive_at(dir->get(), "link.txt", 0644).error().os_code, EEXIST);
  auto sub = open_subfolder(dir->get(), "sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(fs::is_directory(s.dir / "sub"));
  fs::create_directory_symlink(s.dir / "sub", s.dir / "sublink");
  EXPECT_FALSE(open_subfolder(dir->get(), "sublink"));
}

// A device with no room: the error number comes back, the bytes accepted are counted, and
// the destination error names it; a moved-in name never replaces a file.
TEST(OutputFileTest, ReportsFailedWritesAndRefusesToReplace) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid()) << "/dev/full is needed";
  const std::string text(4096, 'a');
  size_t written = 99;
  EXPECT_EQ(code_of(write_fully(full.get(), text, &written)), ENOSPC);
  EXPECT_EQ(written, 0u);
  auto st = write_all(full.get(), text);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::DestinationInvalid);
  EXPECT_EQ(st.error().message, "No space left on device (os error 28)");
  EXPECT_EQ(code_of(write_fully(full.get(), std::string_view())), 0);

  Scratch s;
  std::ofstream(s.dir / "a") << "A";
  std::ofstream(s.dir / "b") << "B";
  auto dir = open_folder(s.dir.string());
  ASSERT_TRUE(dir);
  EXPECT_EQ(code_of(rename_no_replace(dir->get(), "a", "b")), EEXIST);
  EXPECT_EQ(file_text(s.dir / "b"), "B");
  EXPECT_EQ(code_of(rename_no_replace(dir->get(), "a", "c")), 0);
  EXPECT_EQ(file_text(s.dir / "c"), "A");
  EXPECT_FALSE(fs::exists(s.dir / "a"));
  remove_at(dir->get(), "c");
  EXPECT_FALSE(fs::exists(s.dir / "c"));
  EXPECT_EQ(code_of(flush_fd(dir->get())), 0);
  EXPECT_EQ(code_of(flush_folder(s.dir.string())), 0);
  EXPECT_EQ(code_of(flush_folder((s.dir / "missing").string())), ENOENT);
}

// An image being resumed: an existing file opens for writing (never through a link, never
// made when missing), and its length, its times and bytes copied into it inside the kernel from
// another file are what was asked.
TEST(OutputFileTest, ResumesAnExistingOutput) {
  Scratch s;
  const fs::path image = s.dir / "image.bin";
  std::ofstream(image) << "head";
  fs::create_symlink(image, s.dir / "link.bin");
  EXPECT_EQ(open_existing_output((s.dir / "link.bin").string()).error().os_code, ELOOP);
  EXPECT_EQ(open_existing_output((s.dir / "missing.bin").string()).error().os_code, ENOENT);
  EXPECT_FALSE(fs::exists(s.dir / "missing.bin"));

  auto fd = open_existing_output(image.string());
  ASSERT_TRUE(fd);
  EXPECT_EQ(code_of(set_file_length(fd->get(), 10)), 0);
  EXPECT_EQ(file_text(image), std::string("head") + std::string(6, '\0'));
  EXPECT_EQ(code_of(set_file_length(fd->get(), 2)), 0);
  EXPECT_EQ(file_text(image), "he");

  EXPECT_EQ(code_of(set_file_times(fd->get(), 1'000'000'000)), 0);
  struct stat st{};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1'000'000'000);

  std::ofstream(s.dir / "from.bin") << "0123456789";
  UniqueFd from(::open((s.dir / "from.bin").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(from.valid());
  ASSERT_EQ(code_of(set_file_length(fd->get(), 0)), 0);
  auto copied = copy_file_range_to(fd->get(), from.get(), 3, 4);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(*copied, 4u);
  EXPECT_EQ(*copy_file_range_to(fd->get(), from.get(), 8, 100), 2u);
  EXPECT_EQ(*copy_file_range_to(fd->get(), from.get(), 10, 100), 0u);
  EXPECT_EQ(file_text(image), "345689");
  EXPECT_EQ(copy_file_range_to(fd->get(), -1, 0, 1).error().os_code, EBADF);
}

}  // namespace
}  // namespace vl::platform
