#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/output_file.h"
#include "platform/read_file.h"
#include "support/scratch.h"

namespace vl::platform {
namespace {

namespace fs = std::filesystem;

using test::Scratch;

void write_bytes(const fs::path& p, size_t n) {
  std::ofstream out(p, std::ios::binary);
  for (size_t i = 0; i < n; ++i) out.put(static_cast<char>('a' + i % 26));
}

// The cap, against files below, at and above it, both failing and keeping the head; sizes
// past the first read buffer make the read grow towards the cap.
TEST(ReadFileTest, HonoursTheCap) {
  Scratch s;
  struct Case {
    size_t size;
    size_t cap;
    bool truncate;
    bool ok;
    size_t expect;
  };
  const Case cases[] = {
      {0, 10, false, true, 0},           {9, 10, false, true, 9},
      {10, 10, false, true, 10},         {11, 10, false, false, 0},
      {11, 10, true, true, 10},          {200000, 300000, false, true, 200000},
      {200000, 150000, false, false, 0}, {200000, 150000, true, true, 150000},
      {5, 0, false, false, 0},           {5, 0, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " cap " << c.cap << " truncate " << c.truncate);
    const fs::path p = s.dir / "f.bin";
    fs::remove(p);
    write_bytes(p, c.size);
    for (bool regular_only : {true, false}) {
      auto got = read_file_capped(p.string(), c.cap, {.regular_only = regular_only, .truncate_at_cap = c.truncate});
      ASSERT_EQ(got.has_value(), c.ok);
      if (c.ok) {
        ASSERT_EQ(got->size(), c.expect);
        if (!got->empty()) {
          EXPECT_EQ((*got)[got->size() - 1], static_cast<uint8_t>('a' + (c.expect - 1) % 26));
        }
      } else {
        EXPECT_TRUE(is_too_large(got.error()));
        EXPECT_EQ(got.error().os_code, EFBIG);
      }
    }
  }
}

// A reader that says when it has enough stops there (a prefix of the file, never past the cap),
// reads to the end of a file that never gives it enough, and still stops at the cap.
TEST(ReadFileTest, StopsOnceEnoughIsRead) {
  Scratch s;
  const fs::path p = s.dir / "f.bin";
  write_bytes(p, 200000);
  const auto whole = read_file_capped(p.string(), 300000).value();
  struct Case {
    bool (*enough)(std::span<const uint8_t>);
    size_t cap;
    size_t least;
    size_t most;
  };
  const Case cases[] = {
      {[](std::span<const uint8_t> b) { return b.size() >= 10; }, 300000, 10, kEnoughFirstReadBytes},
      {[](std::span<const uint8_t> b) { return b.size() >= 5000; }, 300000, 5000, 200000},
      {[](std::span<const uint8_t>) { return false; }, 300000, 200000, 200000},
      {[](std::span<const uint8_t>) { return false; }, 150000, 150000, 150000},
      {[](std::span<const uint8_t>) { return true; }, 3, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "cap " << c.cap << " least " << c.least);
    auto got =
        read_file_capped(p.string(), c.cap, {.regular_only = false, .truncate_at_cap = true, .enough = c.enough});
    ASSERT_TRUE(got);
    EXPECT_GE(got->size(), c.least);
    EXPECT_LE(got->size(), c.most);
    EXPECT_TRUE(std::equal(got->begin(), got->end(), whole.begin()));
  }
  write_bytes(s.dir / "short.bin", 9);
  auto short_file = read_file_capped(
      (s.dir / "short.bin").string(), 100,
      {.regular_only = false, .truncate_at_cap = true, .enough = [](std::span<const uint8_t>) { return false; }});
  ASSERT_TRUE(short_file);
  EXPECT_EQ(short_file->size(), 9u);
}

// A missing file, a link when links are not followed, a folder and a pipe with no writer: each
// a clear error at once (the pipe never waits), or, where non-regular files are allowed, an
// empty read of the pipe.
TEST(ReadFileTest, RefusesWhatIsNotAPlainFile) {
  Scratch s;
  const fs::path target = s.dir / "target.txt";
  write_bytes(target, 4);
  const fs::path link = s.dir / "link.txt";
  fs::create_symlink(target, link);
  const fs::path fifo = s.dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto missing = read_file_capped((s.dir / "nothing").string(), 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().operation(), "open");
  EXPECT_EQ(missing.error().os_code, ENOENT);
  EXPECT_EQ(missing.error().message, "entity not found");
  EXPECT_EQ(missing.error().context.front().path, (s.dir / "nothing").string());

  auto refused = read_file_capped(link.string(), 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().operation(), "open");
  EXPECT_EQ(refused.error().os_code, ELOOP);
  auto followed = read_file_capped(link.string(), 100, {.follow_links = true});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->size(), 4u);

  auto folder = read_file_capped(s.dir.string(), 100);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().operation(), "open");
  EXPECT_EQ(folder.error().os_code, EISDIR);

  auto pipe = read_file_capped(fifo.string(), 100);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().operation(), "open");
  EXPECT_EQ(pipe.error().os_code, EINVAL);
  auto pipe_head = read_file_capped(fifo.string(), 100, {.regular_only = false, .truncate_at_cap = true});
  ASSERT_TRUE(pipe_head);
  EXPECT_TRUE(pipe_head->empty());
}

// By name inside an open folder: the same bytes and cap as by path, errors that name the full
// path, a link at the name refused, and a name of more than one component refused before any
// open. A folder that cannot be opened fails with its path.
TEST(ReadFileTest, ReadsByNameInsideAnOpenFolder) {
  Scratch s;
  write_bytes(s.dir / "f.bin", 20);
  fs::create_symlink(s.dir / "f.bin", s.dir / "link.bin");
  fs::create_directory(s.dir / "sub");
  write_bytes(s.dir / "sub" / "g.bin", 3);
  auto folder = open_folder(s.dir.string());
  ASSERT_TRUE(folder);

  auto head = read_file_capped_in(*folder, "f.bin", "shown/f.bin", 8, {.regular_only = false, .truncate_at_cap = true});
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, read_file_capped((s.dir / "f.bin").string(), 8, {.truncate_at_cap = true}).value());
  auto over = read_file_capped_in(*folder, "f.bin", "shown/f.bin", 8);
  ASSERT_FALSE(over);
  EXPECT_TRUE(is_too_large(over.error()));

  for (const char* name : {"nothing", "link.bin", "sub/g.bin", ""}) {
    SCOPED_TRACE(name);
    auto got = read_file_capped_in(*folder, name, "shown/it", 100);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().operation(), "open");
    EXPECT_EQ(got.error().context.front().path, "shown/it");
  }
  EXPECT_EQ(read_file_capped_in(*folder, "link.bin", "x", 100).error().os_code, ELOOP);

  auto not_folder = open_folder((s.dir / "f.bin").string());
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().os_code, ENOTDIR);
  EXPECT_EQ(not_folder.error().context.front().path, (s.dir / "f.bin").string());
}

// One read: its count, 0 at the end, and a failed read's errno with the operation.
TEST(ReadFileTest, OneReadAnswersItsCountOrItsError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  char buf[8];
  auto got = read_retrying(fds[0], buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 3u);
  ::close(fds[1]);
  got = read_retrying(fds[0], buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  ::close(fds[0]);
  got = read_retrying(fds[0], buf, sizeof buf);  // closed
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().os_code, EBADF);
  EXPECT_EQ(got.error().operation(), "read");
}

}  // namespace
}  // namespace vl::platform
