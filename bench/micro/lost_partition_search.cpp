// The deep lost-partition search (every sector examined) over a large image file that sits
// in the page cache. Goal: at least 1 GiB/s. The image size in GiB comes from
// VL_BENCH_LOST_GIB (default 4); the file is sparse, with a few volume starts in it, and is
// read once before timing so that it is cached.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/image_file.h"
#include "storage/partition/partition_table.h"

namespace {

std::string make_image(uint64_t bytes) {
  const std::string path = (std::filesystem::temp_directory_path() / "vl_bench_lost.img").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) std::abort();
  std::vector<uint8_t> sector(512, 0);
  std::memcpy(&sector[3], "NTFS    ", 8);
  sector[11] = 0x00;
  sector[12] = 0x02;
  sector[40] = 0x10;
  sector[510] = 0x55;
  sector[511] = 0xAA;
  for (uint64_t at = 7 * 512; at + 512 <= bytes; at += bytes / 5 + 512) {
    if (::pwrite(fd, sector.data(), 512, static_cast<off_t>(at)) != 512) std::abort();
  }
  // Fill the page cache.
  std::vector<uint8_t> buf(1 << 20);
  for (uint64_t at = 0; at < bytes; at += buf.size()) {
    if (::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at)) < 0) std::abort();
  }
  ::close(fd);
  return path;
}

void BM_DeepLostPartitionSearch(benchmark::State& state) {
  const char* env = std::getenv("VL_BENCH_LOST_GIB");
  const uint64_t gib = env ? std::strtoull(env, nullptr, 10) : 4;
  const uint64_t bytes = gib << 30;
  const std::string path = make_image(bytes);
  auto src = vl::storage::open_component_file(path);
  if (!src) std::abort();
  for (auto _ : state) {
    auto finds = vl::storage::find_lost_partitions(**src, true, {{0, bytes}}, vl::CancelFlag(), nullptr, false,
                                                 vl::platform::Executor::process());
    benchmark::DoNotOptimize(finds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<uint64_t>(state.iterations()) * bytes));
  std::filesystem::remove(path);
}
BENCHMARK(BM_DeepLostPartitionSearch)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
