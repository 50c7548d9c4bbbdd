// The item copy: a copy that cannot be completed and flushed whole (a source that shrinks under
// the copy, a destination that fills, a cancel) is a failed item that leaves nothing, neither
// under the item's own name nor under a hidden partial one; a complete copy leaves nothing but
// its file.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "lostwork/copy.h"
#include "lostwork/restore.h"
#include "lostwork_support.h"

namespace vl::lostwork {
namespace {

using namespace test;

size_t file_count(const fs::path& dir) {
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

TEST(ItemCopy, SourceThatShrinksUnderTheCopyFails) {
  TempDir dir;
  write_bytes(dir.path() / "src.bin", std::vector<uint8_t>(200'000, 7));
  const int in = ::open((dir.path() / "src.bin").c_str(), O_RDONLY);
  const int out = ::open((dir.path() / "out.bin").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(in, 0);
  // The size was taken when the copy began; the file is cut before the bytes are read.
  ASSERT_EQ(::truncate((dir.path() / "src.bin").c_str(), 100'000), 0);
  auto copied = copy_open_file(in, out, 200'000);
  ::close(in);
  ::close(out);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, ErrorKind::SourceReadError);
  EXPECT_EQ(copied.error().message, kSourceEndedEarly);
}

// A kernel attribute file reports a size of a page but holds a few bytes: a source that ends
// before its recorded size, as a file cut short under the copy does.
TEST(ItemCopy, ShortSourceIsAFailedItemThatLeavesNothing) {
  TempDir dest;
  std::string source;
  for (const char* p : {"/sys/kernel/uevent_seqnum", "/sys/kernel/profiling", "/sys/power/state"}) {
    auto a = read_attributes(p);
    if (a && a->type == EntryType::File && a->size > 64) {
      source = p;
      break;
    }
  }
  ASSERT_FALSE(source.empty()) << "no sysfs attribute file to read";
  auto copied = copy_item_file(dest.str(), source, "attr.txt");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, kSourceEndedEarly);
  EXPECT_EQ(file_count(dest.path()), 0u);
}

// The destination fills: a file-size limit makes every write past it fail as a full disk would.
TEST(ItemCopy, WriteFailureLeavesNothing) {
  TempDir src, dest;
  write_bytes(src.path() / "big.bin", std::vector<uint8_t>(300'000, 1));
  write_bytes(src.path() / "small.txt", std::vector<uint8_t>(10, 2));
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 100'000;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto copied = copy_item_file(dest.str(), (src.path() / "big.bin").string(), "C/big.bin");
  uint64_t files = 0, bytes = 0;
  auto tree = copy_item_tree(dest.str(), src.str(), "tree", files, bytes, 0);
  auto text = write_new_file(dest.str(), "note.txt", std::vector<uint8_t>(200'000, 'a'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, ErrorKind::DestinationInvalid);
  EXPECT_EQ(copied.error().message, "file too large");
  ASSERT_FALSE(tree);
  EXPECT_EQ(files, 0u);  // big.bin comes first and fails
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ErrorKind::DestinationInvalid);
  EXPECT_EQ(file_count(dest.path()), 0u);
}

// A cancel stops the copy between its writes: the item fails as cancelled and leaves nothing.
// In a restore, a cancel that comes while a batch waits for its flush fails the items not yet
// named too, their files removed unflushed.
TEST(ItemCopy, CancelledCopyLeavesNothing) {
  TempDir src, dest;
  write_bytes(src.path() / "a.bin", std::vector<uint8_t>(300'000, 1));
  write_bytes(src.path() / "b.bin", std::vector<uint8_t>(10, 2));
  CancelFlag cancel;
  cancel.cancel();
  auto copied = copy_item_file(dest.str(), (src.path() / "a.bin").string(), "a.bin", cancel);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, ErrorKind::CancelledByUser);
  EXPECT_EQ(copied.error().message, "operation cancelled");

  std::vector<std::string> names{"a.bin", "b.bin"};
  std::vector<RestoredItem> items;
  const CancelFlag later;
  restore_each(
      dest.str(), names,
      [&](const std::string& name) {
        if (name == "b.bin") later.cancel();  // a.bin is written whole and waits for its flush
        RestoreSource s;
        s.way = RestoreSource::Way::File;
        s.path = (src.path() / name).string();
        s.name = name;
        return s;
      },
      [&](const std::string&, RestoredItem item) { items.push_back(std::move(item)); }, later);
  ASSERT_EQ(items.size(), 2u);
  for (const RestoredItem& item : items) {
    ASSERT_TRUE(item.error);
    EXPECT_EQ(item.error->kind, ErrorKind::CancelledByUser);
    EXPECT_FALSE(item.output_path);
    EXPECT_EQ(item.bytes, 0u);
  }
  EXPECT_EQ(file_count(dest.path()), 0u);
}

TEST(ItemCopy, RefusesFoldersLinksAndPipes) {
  TempDir dir, dest;
  fs::create_directories(dir.path() / "folder");
  write_text(dir.path() / "file.txt", "x");
  fs::create_symlink(dir.path() / "file.txt", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  for (const char* name : {"folder", "link", "pipe"}) {
    auto r = copy_item_file(dest.str(), (dir.path() / name).string(), name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, kNotARegularFile) << name;
  }
  auto ok = copy_item_file(dest.str(), (dir.path() / "file.txt").string(), "../../escape/file.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->path, (dest.path() / "escape/file.txt").string());
  EXPECT_EQ(file_count(dest.path()), 1u);  // no partial left beside it
  // The tree copy passes links over.
  uint64_t files = 0, bytes = 0;
  fs::remove(dir.path() / "pipe");
  ASSERT_TRUE(copy_item_tree(dest.str(), dir.str(), "t", files, bytes, 0));
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace vl::lostwork
