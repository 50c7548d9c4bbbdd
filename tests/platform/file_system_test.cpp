#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/os_code.h"
#include "support/scratch.h"

namespace vl::platform {
namespace {

namespace fs = std::filesystem;

using test::code_of;

using test::Scratch;

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// What a path is, with and without following a link; a dangling link exists but has no target.
TEST(FileSystemTest, TellsWhatStandsAtAPath) {
  Scratch s;
  write_text(s.dir / "file", "12345");
  fs::create_directory(s.dir / "folder");
  fs::create_symlink(s.dir / "file", s.dir / "link");
  fs::create_symlink(s.dir / "gone", s.dir / "dangling");
  ASSERT_EQ(::mkfifo((s.dir / "fifo").c_str(), 0600), 0);

  auto file = path_info((s.dir / "file").string());
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->is_regular());
  EXPECT_EQ(file->size, 5u);
  EXPECT_GT(file->modified_ns, 0);
  EXPECT_TRUE(path_info((s.dir / "folder").string())->is_folder());
  EXPECT_TRUE(path_info((s.dir / "fifo").string())->is_stream());

  auto through = path_info((s.dir / "link").string());
  auto link = path_info((s.dir / "link").string(), false);
  ASSERT_TRUE(through && link);
  EXPECT_TRUE(through->is_regular());
  EXPECT_TRUE(through->same_file(*file));
  EXPECT_TRUE(link->is_link());

  // A failure is the I/O error of its number, and names the call and the path beside it.
  auto dangling = path_info((s.dir / "dangling").string());
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().os_code, ENOENT);
  EXPECT_EQ(dangling.error(), error_from_errno(ENOENT));
  EXPECT_EQ(format_domain_error(dangling.error()),
            "SourceReadError: entity not found (stat '" + (s.dir / "dangling").string() + "')");
  EXPECT_TRUE(path_exists((s.dir / "dangling").string()));
  EXPECT_FALSE(path_exists((s.dir / "gone").string()));
}

// Read-only opens refuse a link when asked, and a file where a folder is asked; positioned reads
// stop at the end.
TEST(FileSystemTest, OpensForReadingAndReadsAtOffsets) {
  Scratch s;
  write_text(s.dir / "file", "abcdefghij");
  fs::create_symlink(s.dir / "file", s.dir / "link");

  EXPECT_EQ(open_read_only((s.dir / "link").string(), {.follow_links = false}).error().os_code, ELOOP);
  EXPECT_EQ(open_read_only((s.dir / "file").string(), {.folder = true}).error().os_code, ENOTDIR);
  auto fd = open_read_only((s.dir / "link").string());
  ASSERT_TRUE(fd);
  EXPECT_TRUE(path_info(fd->get())->is_regular());
  // Opened for reading only: a write fails.
  EXPECT_LT(::write(fd->get(), "x", 1), 0);

  std::vector<uint8_t> buf(8, 0);
  auto got = read_fully_at(fd->get(), buf, 6);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 4u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 4), "ghij");
  EXPECT_EQ(*read_fully_at(fd->get(), buf, 100), 0u);

  auto folder = open_read_only(s.dir.string(), {.folder = true});
  ASSERT_TRUE(folder);
  auto inside = open_read_only_at(folder->get(), "file");
  ASSERT_TRUE(inside);
  EXPECT_EQ(*read_fully_at(inside->get(), std::span(buf).first(3), 0), 3u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "abc");
}

TEST(FileSystemTest, FoldersNamesAndSpace) {
  Scratch s;
  const std::string sub = (s.dir / "sub").string();
  EXPECT_EQ(code_of(make_folder(sub, 0700)), 0);
  EXPECT_EQ(code_of(make_folder(sub, 0700)), EEXIST);
  EXPECT_EQ(path_info(sub)->permissions & 0777, 0700u);
  write_text(s.dir / "a", "1");
  write_text(s.dir / "b", "2");

  auto items = list_folder(s.dir.string());
  ASSERT_TRUE(items);
  std::vector<std::string> names;
  for (const FolderItem& item : *items) {
    names.push_back(item.name);
    EXPECT_EQ(item.kind, item.name == "sub" ? PathKind::Folder : PathKind::Regular) << item.name;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "sub"}));
  EXPECT_EQ(list_folder((s.dir / "missing").string()).error().os_code, ENOENT);

  EXPECT_EQ(code_of(rename_replacing((s.dir / "a").string(), (s.dir / "b").string())), 0);
  EXPECT_FALSE(path_exists((s.dir / "a").string()));
  EXPECT_EQ(code_of(remove_file((s.dir / "b").string())), 0);
  EXPECT_EQ(code_of(remove_file((s.dir / "b").string())), ENOENT);
  // The failure says what was done to which path; its message stays the system's text.
  const Status gone = remove_file((s.dir / "b").string());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "entity not found");
  EXPECT_EQ(gone.error().context, (std::vector<ErrorContext>{{"remove", (s.dir / "b").string()}}));

  auto resolved = resolve_path((s.dir / "sub" / ".." / "sub").string());
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, fs::canonical(sub).string());
  EXPECT_EQ(resolve_path((s.dir / "missing" / "x").string()).error().os_code, ENOENT);

  auto space = file_system_info(s.dir.string());
  ASSERT_TRUE(space);
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_LE(space->free_bytes, space->total_bytes);
  auto folder = open_read_only(s.dir.string(), {.folder = true});
  ASSERT_TRUE(folder);
  EXPECT_EQ(file_system_info(folder->get())->type, space->type);
  EXPECT_EQ(code_of(flush_file_system(folder->get())), 0);
}

// Each unique folder is new and its owner's alone; a nonblocking open can be made to wait again.
TEST(FileSystemTest, MakesUniqueFoldersAndStopsNonblocking) {
  Scratch s;
  const std::string prefix = (s.dir / "run-").string();
  auto first = make_unique_folder(prefix);
  auto second = make_unique_folder(prefix);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->starts_with(prefix));
  EXPECT_EQ(first->size(), prefix.size() + 6);
  auto info = path_info(*first);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_folder());
  EXPECT_EQ(info->permissions & 0777, 0700u);
  EXPECT_EQ(make_unique_folder((s.dir / "missing" / "run-").string()).error().os_code, ENOENT);

  write_text(s.dir / "file", "x");
  auto fd = open_read_only((s.dir / "file").string(), {.nonblocking = true});
  ASSERT_TRUE(fd);
  EXPECT_NE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  stop_nonblocking(fd->get());
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
}

// A capped listing reads no further than its cap; only an empty folder is removed.
TEST(FileSystemTest, CappedListingAndFolderRemoval) {
  Scratch s;
  for (const char* name : {"a", "b", "c"}) write_text(s.dir / name, "1");
  for (size_t cap : {size_t{0}, size_t{2}, size_t{3}, size_t{10}}) {
    auto items = list_folder(s.dir.string(), cap);
    ASSERT_TRUE(items) << cap;
    EXPECT_EQ(items->size(), std::min<size_t>(cap, 3)) << cap;
    for (const FolderItem& item : *items) EXPECT_TRUE(item.name == "a" || item.name == "b" || item.name == "c") << item.name;
  }
  EXPECT_EQ(list_folder((s.dir / "missing").string(), 1).error().os_code, ENOENT);

  const std::string sub = (s.dir / "sub").string();
  ASSERT_EQ(code_of(make_folder(sub, 0700)), 0);
  write_text(s.dir / "sub" / "x", "1");
  EXPECT_EQ(code_of(remove_folder(sub)), ENOTEMPTY);
  EXPECT_EQ(code_of(remove_folder((s.dir / "a").string())), ENOTDIR);
  EXPECT_TRUE(path_exists((s.dir / "a").string()));
  ASSERT_EQ(code_of(remove_file((s.dir / "sub" / "x").string())), 0);
  EXPECT_EQ(code_of(remove_folder(sub)), 0);
  EXPECT_FALSE(path_exists(sub));
  EXPECT_EQ(code_of(remove_folder(sub)), ENOENT);
}

// A tree goes whole, links inside it and at its top removed as links: what they name stays.
// Nothing there is no failure; folders deeper than the limit stay, with a failure.
TEST(FileSystemTest, RemovesTreesWithoutFollowingLinks) {
  Scratch s;
  const fs::path outside = s.dir / "outside";
  fs::create_directories(outside / "kept");
  write_text(outside / "kept" / "file", "keep");
  const fs::path tree = s.dir / "tree";
  fs::create_directories(tree / "a" / "b" / "c");
  write_text(tree / "top", "1");
  write_text(tree / "a" / "b" / "c" / "deep", "2");
  fs::create_directory_symlink(outside, tree / "a" / "to-outside");
  fs::create_symlink(outside / "kept" / "file", tree / "a" / "b" / "to-file");
  ASSERT_EQ(::mkfifo((tree / "a" / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(code_of(remove_tree(tree.string())), 0);
  EXPECT_FALSE(path_exists(tree.string()));
  EXPECT_TRUE(path_exists((outside / "kept" / "file").string()));
  EXPECT_EQ(code_of(remove_tree(tree.string())), 0);

  const fs::path link = s.dir / "link";
  fs::create_directory_symlink(outside, link);
  EXPECT_EQ(code_of(remove_tree(link.string())), 0);
  EXPECT_FALSE(path_exists(link.string()));
  EXPECT_TRUE(path_exists((outside / "kept" / "file").string()));
  EXPECT_EQ(code_of(remove_tree((outside / "kept" / "file").string())), 0);
  EXPECT_FALSE(path_exists((outside / "kept" / "file").string()));

  fs::path deep = s.dir / "deep";
  for (uint32_t i = 0; i <= kMaxRemoveDepth; ++i) deep /= "d";
  fs::create_directories(deep);
  EXPECT_EQ(code_of(remove_tree((s.dir / "deep").string())), ELOOP);
  EXPECT_TRUE(path_exists((s.dir / "deep").string()));
}
// A modification time past what nanoseconds since 1970 can hold (a recovered file may carry
// any time) is held at the limit, not wrapped.
TEST(FileSystemTest, FarFutureModificationTimeIsHeldAtTheLimit) {
  Scratch s;
  write_text(s.dir / "file", "1");
  const timespec times[2] = {{0, UTIME_OMIT}, {10'413'792'000, 0}};  // 2300-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, (s.dir / "file").c_str(), times, 0), 0);
  auto info = path_info((s.dir / "file").string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->modified_ns, INT64_MAX);
}

// A chain of folders is made where missing and accepted where present; a file on the way
// stops it. A relative path becomes absolute against the current folder, unresolved.
TEST(FileSystemTest, MakesFolderChainsAndAbsolutePaths) {
  Scratch s;
  const std::string deep = (s.dir / "a" / "b" / "c").string();
  ASSERT_TRUE(make_folders(deep + "/"));
  EXPECT_TRUE(path_info(deep)->is_folder());
  EXPECT_TRUE(make_folders(deep));
  write_text(s.dir / "file", "x");
  auto blocked = make_folders((s.dir / "file" / "sub").string());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().os_code, ENOTDIR);
  EXPECT_FALSE(make_folders(""));

  EXPECT_EQ(*absolute_path("/x/../y"), "/x/../y");
  EXPECT_EQ(*absolute_path("a/../b"), fs::current_path().string() + "/a/../b");
  EXPECT_EQ(absolute_path("").error().os_code, EINVAL);
}

}  // namespace
}  // namespace vl::platform
