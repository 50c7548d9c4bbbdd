#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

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

// Parts written together land one after another, empty ones and more than one call's worth
// among them; a file that takes only some of the bytes, up to a point inside a part, keeps
// exactly those, and the failure is the destination's.
TEST(OutputFileTest, GatheredWritesKeepEveryPartInOrder) {
  std::string expected;
  std::vector<std::string> texts;
  for (size_t i = 0; i < 3000; ++i) texts.push_back(std::string(i % 7 == 0 ? 0 : 1 + i % 613, static_cast<char>('a' + i % 26)));
  std::vector<std::span<const uint8_t>> parts;
  for (const auto& t : texts) {
    parts.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
    expected += t;
  }
  Scratch s;
  {
    auto file = OutputFile::create((s.dir / "all.bin").string());
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(std::string_view("head")));
    EXPECT_EQ(code_of(write_all_gathered(file->fd(), parts)), 0);
    EXPECT_EQ(code_of(write_all_gathered(file->fd(), {})), 0);
    ASSERT_TRUE(file->finish());
  }
  EXPECT_EQ(file_text(s.dir / "all.bin"), "head" + expected);

  // The file may grow to a size that ends inside a part.
  const size_t cap = 100'003;
  ASSERT_GT(expected.size(), cap);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = cap;
  ::setrlimit(RLIMIT_FSIZE, &small);
  Status st;
  {
    UniqueFd fd(::open((s.dir / "capped.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    st = write_all_gathered(fd.get(), parts);
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::DestinationInvalid);
  EXPECT_EQ(st.error().os_code, EFBIG);
  EXPECT_EQ(file_text(s.dir / "capped.bin"), expected.substr(0, cap));

  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  st = write_all_gathered(full.get(), parts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "No space left on device (os error 28)");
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
