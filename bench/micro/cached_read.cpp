// The block cache's read path over an in-memory source: small reads that hit, and a stream of
// 4 MiB reads that misses every block (the path a whole-source read takes).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "storage/cached.h"

namespace {

class Memory final : public vl::BlockSource {
 public:
  explicit Memory(size_t n) : bytes_(n, 0x5A) {}
  std::string description() const override { return "mem"; }
  uint64_t len() const override { return bytes_.size(); }
  vl::Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset >= bytes_.size()) return size_t{0};
    const size_t n = std::min<uint64_t>(buf.size(), bytes_.size() - offset);
    std::memcpy(buf.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
};

void BM_CacheHit4K(benchmark::State& state) {
  vl::storage::CachedSource cache(std::make_unique<Memory>(64 << 20), 256 * 1024);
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
  vl::storage::CachedSource cache(std::make_unique<Memory>(size), 256 * 1024);
  std::vector<uint8_t> buf(4 << 20);
  uint64_t offset = 0;
  for (auto _ : state) {
    auto got = cache.read_at(offset, buf);
    benchmark::DoNotOptimize(got);
    offset = (offset + buf.size()) % size;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_StreamThroughCache);

}  // namespace

BENCHMARK_MAIN();
