// The probe's search for lost partitions on a medium that answers every read slowly: it stops
// at its time budget and says so, instead of reading the whole span first.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/native/meta.h"
#include "engine/registry.h"

namespace vl::engine {
namespace {

// Zeros, each read taking a while and one served at a time, as a failing card or a card
// reader does.
class SlowZeros final : public BlockSource {
 public:
  explicit SlowZeros(uint64_t len) : len_(len) {}
  std::string description() const override { return "slow"; }
  uint64_t len() const override { return len_; }
  uint32_t sector_size() const override { return 512; }
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    reads.fetch_add(1);
    const std::lock_guard one_at_a_time(serving_);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (offset >= len_) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), len_ - offset));
    std::memset(buf.data(), 0, n);
    return n;
  }
  mutable std::atomic<uint64_t> reads{0};

 private:
  uint64_t len_;
  mutable std::mutex serving_;
};

TEST(MetaProbe, LostPartitionSearchStopsAtItsBudgetOnASlowMedium) {
  const SlowZeros source(native::kProbeSearchSpan);
  const auto registry = build_native_registry();
  const CancelFlag cancel;
  const auto report = registry.native_engines[0]->probe(source, ScanOptions{}, cancel);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_NE(std::find(report->notes.begin(), report->notes.end(), native::kProbeSearchTimeLimited), report->notes.end());
  // Two sectors every 63 over the span would be more than 8,000 probes; far fewer were read.
  EXPECT_LT(source.reads.load(), uint64_t{4000});
  EXPECT_FALSE(report->supported);
}

}  // namespace
}  // namespace vl::engine
