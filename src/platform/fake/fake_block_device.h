// A scriptable block device for diagnostics tests: a length and sector size, a content rule,
// blocks that fail to read and blocks that read slowly. Its clock advances only by the
// latencies it is given, so a timed scan over it is exact and instant.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "domain/block_source.h"

namespace vl::platform::fake {

// A monotonic clock moved by hand (and by the reads of a FakeBlockDevice).
class FakeClock {
 public:
  std::chrono::nanoseconds now() const { return std::chrono::nanoseconds(ns_->load()); }
  void advance(std::chrono::nanoseconds d) const { ns_->fetch_add(d.count()); }
  std::function<std::chrono::nanoseconds()> as_function() const {
    auto ns = ns_;
    return [ns] { return std::chrono::nanoseconds(ns->load()); };
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> ns_ = std::make_shared<std::atomic<int64_t>>(0);
};

class FakeBlockDevice final : public BlockSource {
 public:
  // Fills buf with the bytes at offset.
  using Content = std::function<void(uint64_t offset, std::span<uint8_t> buf)>;

  FakeBlockDevice(uint64_t len, uint32_t sector = 512, std::string name = "fake-disk")
      : len_(len), sector_(sector), name_(std::move(name)) {}

  void set_clock(FakeClock clock) { clock_ = std::move(clock); }
  void set_content(Content content) { content_ = std::move(content); }
  // Every read touching [start, end) fails with an I/O error.
  void add_bad(uint64_t start, uint64_t end) { bad_.emplace_back(start, end); }
  // Every read touching [start, end) takes latency (the first matching range counts).
  void add_slow(uint64_t start, uint64_t end, std::chrono::microseconds latency) { slow_.push_back({start, end, latency}); }
  // The latency of every other read.
  void set_base_latency(std::chrono::microseconds latency) { base_ = latency; }
  // Cancels flag once this many reads were made (0: never).
  void cancel_after(uint64_t reads, std::function<void()> cancel) {
    cancel_after_ = reads;
    on_cancel_ = std::move(cancel);
  }
  uint64_t reads() const { return reads_.load(); }

  std::string description() const override { return name_; }
  uint64_t len() const override { return len_; }
  uint32_t sector_size() const override { return sector_; }
  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override;

 private:
  struct Slow {
    uint64_t start, end;
    std::chrono::microseconds latency;
  };
  uint64_t len_;
  uint32_t sector_;
  std::string name_;
  FakeClock clock_;
  Content content_;
  std::vector<std::pair<uint64_t, uint64_t>> bad_;
  std::vector<Slow> slow_;
  std::chrono::microseconds base_{100};
  uint64_t cancel_after_ = 0;
  std::function<void()> on_cancel_;
  mutable std::atomic<uint64_t> reads_{0};
};

}  // namespace vl::platform::fake
