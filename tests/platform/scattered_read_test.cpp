#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/scattered_read.h"

namespace vl::platform {
namespace {

// More reads than one queue holds, each with the bytes at its offset; a read across the end
// comes back short, one at or past it empty, and an empty one asks for nothing. A single
// read and a closed file take the plain path.
TEST(ScatteredReadTest, ReadsEachPieceAtItsOffset) {
  const auto file = std::filesystem::temp_directory_path() / "vl_scattered_read_test.bin";
  std::vector<uint8_t> bytes(1 << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + i / 4096);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  const uint64_t len = bytes.size();
  std::vector<std::pair<uint64_t, size_t>> asked;
  for (uint64_t at = 0; at + 700 <= len; at += 1531) asked.emplace_back(at, 700);
  asked.emplace_back(len - 100, 300);  // across the end: 100 bytes
  asked.emplace_back(len, 512);        // at the end: none
  asked.emplace_back(len * 4, 512);    // past it: none
  asked.emplace_back(4096, 0);         // nothing asked
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<ScatteredRead> reads;
  for (const auto& [offset, size] : asked) buffers.emplace_back(size, 0);
  for (size_t i = 0; i < asked.size(); ++i) reads.push_back({asked[i].first, buffers[i], -1});
  ASSERT_GT(reads.size(), 600u);
  read_scattered(fd, reads);
  for (size_t i = 0; i < asked.size(); ++i) {
    const auto [offset, size] = asked[i];
    const size_t expected = offset >= len ? 0 : std::min<uint64_t>(size, len - offset);
    ASSERT_EQ(reads[i].result, static_cast<int64_t>(expected)) << offset;
    ASSERT_TRUE(std::equal(buffers[i].begin(), buffers[i].begin() + static_cast<std::ptrdiff_t>(expected),
                           bytes.begin() + static_cast<std::ptrdiff_t>(offset)))
        << offset;
  }

  std::vector<uint8_t> one(64);
  std::vector<ScatteredRead> single = {{4096, one, -1}};
  read_scattered(fd, single);
  EXPECT_EQ(single[0].result, 64);
  EXPECT_EQ(one[0], bytes[4096]);

  ::close(fd);
  std::vector<uint8_t> a(16), b(16);
  std::vector<ScatteredRead> closed = {{0, a, 0}, {16, b, 0}};
  read_scattered(-1, closed);
  EXPECT_EQ(closed[0].result, -EBADF);
  EXPECT_EQ(closed[1].result, -EBADF);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace vl::platform
