#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/fake/fake_storage.h"
#include "storage/cached.h"
#include "storage/image_file.h"
#include "storage/source.h"

namespace vl::storage {
namespace {

using platform::BlockDeviceInfo;
using platform::BlockRole;
using platform::fake::FakeDevice;
using platform::fake::FakeStorageHost;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 512);
  return bytes;
}

// Pieces of a 300,000-byte source: more than a queue holds, sector-aligned and not, whole
// and across the end, past it, empty, and over a bad stretch on the device.
std::vector<std::pair<uint64_t, size_t>> pieces(uint64_t len) {
  std::vector<std::pair<uint64_t, size_t>> out;
  for (uint64_t at = 0; at + 512 <= len; at += 509) {
    out.emplace_back(at / 512 * 512 + (at % 3 == 0 ? 0 : at % 512), 512);
  }
  out.emplace_back(len - 4096, 4096);
  out.emplace_back(len - 100, 100);
  out.emplace_back(len - 100, 200);  // across the end
  out.emplace_back(len, 512);        // at the end
  out.emplace_back(len + 4096, 512);
  out.emplace_back(1024, 0);
  out.emplace_back(UINT64_MAX - 10, 512);
  out.emplace_back(200'704, 1024);  // the device's bad stretch
  return out;
}

// Each piece of a batch comes back as read_exact_at reads it alone: the same bytes when it
// succeeds, and a failure where it fails, from a file, from the block cache (which reads
// around itself) and from a device, whose raw reads take whole sectors only.
TEST(BatchReadTest, EachPieceReadsAsItWouldAlone) {
  constexpr size_t kLen = 300'000;
  const auto bytes = pattern(kLen);
  const auto dir = std::filesystem::temp_directory_path() / "vl_batch_read_test";
  std::filesystem::create_directories(dir);
  const auto file = dir / "disk.img";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), kLen);

  auto image = open_component_file(file.string());
  ASSERT_TRUE(image);
  auto cached = open_source(file.string());
  ASSERT_TRUE(cached);
  const UncachedView uncached(**cached);
  FakeStorageHost host;
  host.add_block_device("/dev/sdb", {8, 16}, BlockDeviceInfo{"sdb", BlockRole::WholeDisk, {}, {}, {}});
  std::vector<uint8_t> device_bytes = bytes;
  device_bytes.resize(kLen / 512 * 512);  // a device holds whole sectors
  host.add_device("/dev/sdb", FakeDevice{device_bytes, device_bytes.size(), 512, {}, {}, {{200'704, 201'216}}});
  auto device = open_source(host, "/dev/sdb", platform::Executor::process());
  ASSERT_TRUE(device);
  const BlockSource& raw_device = dynamic_cast<const CachedSource&>(**device).inner();

  const std::vector<std::pair<const char*, const BlockSource*>> sources = {
      {"file", image->get()}, {"cached file", cached->get()}, {"uncached view", &uncached},
      {"cached device", device->get()}, {"device", &raw_device}};
  for (const auto& [name, source] : sources) {
    SCOPED_TRACE(name);
    const auto asked = pieces(source->len());
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<BatchRead> batch;
    for (const auto& [offset, size] : asked) buffers.emplace_back(size, 0xEE);
    for (size_t i = 0; i < asked.size(); ++i) batch.push_back({asked[i].first, buffers[i], false});
    source->read_batch(batch);
    size_t read = 0;
    for (size_t i = 0; i < asked.size(); ++i) {
      std::vector<uint8_t> alone(asked[i].second);
      const bool ok = read_exact_at(*source, asked[i].first, alone).has_value();
      ASSERT_EQ(batch[i].ok, ok) << asked[i].first << "+" << asked[i].second;
      if (!ok) continue;
      ++read;
      ASSERT_EQ(buffers[i], alone) << asked[i].first;
    }
    EXPECT_GT(read, 150u);  // the raw device reads only the aligned third
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vl::storage
