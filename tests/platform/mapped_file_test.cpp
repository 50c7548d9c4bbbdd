// What of a read-only mapping the process keeps mapped in: letting go of ranges and mapping
// ranges in at once change only that, never the bytes read through it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/mapped_file.h"

namespace vl::platform {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The resident size of the mapping that starts at `start`, from /proc/self/smaps.
uint64_t resident_bytes(const void* start) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%lx-", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(start)));
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) inside = true;
    else if (inside && line.rfind("Rss:", 0) == 0) return std::stoull(line.substr(4)) * 1024;
  }
  return 0;
}

uint64_t sum_of(std::span<const uint8_t> bytes) {
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 512) sum += bytes[i] * (i + 1);
  return sum;
}

TEST(MappedFile, ReleaseAndPrefaultChangeWhatIsMappedInNotWhatIsRead) {
  const fs::path path = fs::path(::testing::TempDir()) / ("vl_mapped_window_" + std::to_string(::getpid()));
  const uint64_t size = 24 * kMiB + 1000;  // a partial last page
  {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto map = MappedFile::map_read_only(fd, size);
  ::close(fd);
  ASSERT_TRUE(map);
  const MappedFile& m = **map;
  const void* start = m.bytes().data();
  const uint64_t page = MappedFile::page_size();
  const uint64_t whole = sum_of(m.bytes());  // reads every page
  ASSERT_GE(resident_bytes(start), size - page);

  // The kernel may map a file's pages in larger units (2 MiB) and let go of such a unit whole
  // when a range covers part of it: what goes is the range's whole pages, and at most the
  // units at its ends besides.
  constexpr uint64_t kUnit = 2 * kMiB;
  m.release(kMiB + 10, 8 * kMiB);
  EXPECT_LE(resident_bytes(start), size + page - 8 * kMiB + 2 * page);
  EXPECT_GE(resident_bytes(start), size - 8 * kMiB - 2 * kUnit);
  // Up to the end, the partial last page goes too.
  m.release(0, size);
  EXPECT_EQ(resident_bytes(start), 0u);

  // Mapped in at once: the range's pages (in the kernel's units).
  m.prefault(4 * kMiB + 10, 4 * kMiB);
  EXPECT_GE(resident_bytes(start), 4 * kMiB);
  EXPECT_LE(resident_bytes(start), 4 * kMiB + 2 * kUnit);
  // Past the end, or nothing: nothing happens.
  m.prefault(size, kMiB);
  m.prefault(0, 0);
  m.release(size, kMiB);
  EXPECT_EQ(sum_of(m.bytes()), whole) << "the bytes read through the mapping are the file's";
  EXPECT_FALSE(m.damaged());
  map->reset();
  fs::remove(path);
}

}  // namespace
}  // namespace vl::platform
