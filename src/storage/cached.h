// The block cache in front of every opened source: whole, sector-aligned block reads of the
// inner source, the 64 most recently stored blocks kept (first in, first out), and blocks
// whose whole read failed remembered so that later reads inside them go to the inner source
// sector by sector, around the bad sectors.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/block_source.h"

namespace vl::storage {

inline constexpr uint64_t kCacheCapacityBlocks = 64;
inline constexpr size_t kMaxRememberedFailedBlocks = 65'536;
inline constexpr size_t kCacheSpareBuffers = 8;

class CachedSource final : public BlockSource {
 public:
  // reads_directly: a read of the inner source costs only its bytes (a file or a device), so
  // that a reader may go around the cache for what it reads once; false for containers that
  // decode whole chunks, which the cache keeps decoded.
  CachedSource(std::unique_ptr<BlockSource> inner, uint64_t block_size, bool reads_directly = true);

  std::string description() const override { return inner_->description(); }
  uint64_t len() const override { return inner_->len(); }
  bool is_empty() const override { return inner_->len() == 0; }
  uint32_t sector_size() const override { return inner_->sector_size(); }
  std::optional<std::string> integrity_warning() const override { return inner_->integrity_warning(); }
  // On the inner source itself: what the cache already holds was never shown to its check.
  [[nodiscard]] Status finish_integrity_check(const CancelFlag& cancel, const IntegrityProgress& progress) const override {
    return inner_->finish_integrity_check(cancel, progress);
  }
  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
  // Around the cache, as read_uncached reads.
  void read_batch(std::span<BatchRead> reads) const override;

  // Reads around the cache: nothing is loaded or stored beyond the sectors that hold the
  // request, for scattered small reads where whole blocks would read the disk many times over.
  [[nodiscard]] Result<size_t> read_uncached(uint64_t offset, std::span<uint8_t> buf) const;

  uint64_t block_size() const { return block_size_; }
  bool reads_directly() const { return reads_directly_; }
  const BlockSource& inner() const { return *inner_; }

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;  // the block rounded up to whole sectors
    uint64_t valid = 0;
  };
  // Buffers of evicted blocks are handed to the next load: fresh memory for every block costs
  // more in page faults than the read itself when a source is streamed from the page cache.
  class BufferPool;

  [[nodiscard]] Result<size_t> read_direct(uint64_t p, uint64_t n, std::span<uint8_t> out) const;
  [[nodiscard]] Result<std::shared_ptr<const Block>> load_block(uint64_t k, bool& failed_whole) const;

  std::unique_ptr<BlockSource> inner_;
  uint64_t block_size_;
  uint64_t sector_;  // max(inner sector size, 512)
  bool reads_directly_;

  std::shared_ptr<BufferPool> pool_;

  mutable std::mutex mu_;
  mutable std::deque<uint64_t> fifo_;
  mutable std::unordered_map<uint64_t, std::shared_ptr<const Block>> blocks_;
  mutable std::unordered_set<uint64_t> failed_;
};

// A source read without its block cache (when it has one): the same bytes, fetched sector by
// sector as asked. Lives no longer than the source it views.
class UncachedView final : public BlockSource {
 public:
  explicit UncachedView(const BlockSource& source)
      : source_(source), cached_(dynamic_cast<const CachedSource*>(&source)) {}

  std::string description() const override { return source_.description(); }
  uint64_t len() const override { return source_.len(); }
  bool is_empty() const override { return source_.is_empty(); }
  uint32_t sector_size() const override { return source_.sector_size(); }
  std::optional<std::string> integrity_warning() const override { return source_.integrity_warning(); }
  [[nodiscard]] Status finish_integrity_check(const CancelFlag& cancel, const IntegrityProgress& progress) const override {
    return source_.finish_integrity_check(cancel, progress);
  }
  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    return cached_ ? cached_->read_uncached(offset, buf) : source_.read_at(offset, buf);
  }
  void read_batch(std::span<BatchRead> reads) const override {
    if (cached_) {
      cached_->read_batch(reads);
    } else {
      source_.read_batch(reads);
    }
  }

 private:
  const BlockSource& source_;
  const CachedSource* cached_;
};

}  // namespace vl::storage
