// The block cache's read path over an in-memory source: small reads that hit, and a stream of
// 4 MiB reads that misses every block (the path a whole-source read takes).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "storage/cached.h"
#include "support/memory_source.h"

namespace {

void BM_CacheHit4K(benchmark::State& state) {
  vl::storage::CachedSource cache(std::make_unique<vl::test::MemorySource>(std::vector<uint8_t>(64 << 20, 0x5A)), 256 * 1024);
  std::vector<uint8_t> buf(4096);
  (void)cache.read_at(0, buf);
  uint64_t offset = 0;
  for (auto _ : state) {
    auto got = cache.read_at(offset, buf);
    benchmark::DoNotOptimize(got);
    offset = (offset + 4096) % (256 * 1024);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_CacheHit4K);

void BM_StreamThroughCache(benchmark::State& state) {
  const size_t size = 256 << 20;
  vl::storage::CachedSource cache(std::make_unique<vl::test::MemorySource>(std::vector<uint8_t>(size, 0x5A)), 256 * 1024);
  std::vector<uint8_t> buf(4 << 20);
  uint64_t offset = 0;
  for (auto _ : state) {
    auto got = cache.read_at(offset, buf);
    benchmark::DoNotOptimize(got);
    offset = (offset + buf.size()) % size;
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<uint64_t>(state.iterations()) * buf.size()));
}
BENCHMARK(BM_StreamThroughCache);

}  // namespace

BENCHMARK_MAIN();
