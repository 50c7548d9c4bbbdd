// The thumbnail-cache scan over a 16 MiB file that is nothing but "CMMM" markers whose entry
// headers are all rejected: the worst case of the marker search, which must stay one pass.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "domain/error.h"
#include "lostwork/thumbcache.h"

namespace {

void BM_ThumbcacheAllMarkers(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vl-bench-thumbs-XXXXXX").string();
  const std::string dir = ::mkdtemp(pattern.data());
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  {
    std::vector<char> bytes(size);
    for (size_t i = 0; i + 4 <= size; i += 4) bytes[i] = 'C', bytes[i + 1] = bytes[i + 2] = bytes[i + 3] = 'M';
    std::ofstream(dir + "/thumbcache_256.db", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
  }
  vl::CancelFlag cancel;
  for (auto _ : state) {
    auto listing = vl::lostwork::list_thumbcache(dir, cancel, std::chrono::seconds(60));
    benchmark::DoNotOptimize(listing);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ThumbcacheAllMarkers)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
