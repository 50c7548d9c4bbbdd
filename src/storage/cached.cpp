#include "storage/cached.h"

#include <algorithm>
#include <cstring>

namespace vl::storage {
namespace {

uint64_t round_up(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

}  // namespace

CachedSource::CachedSource(std::unique_ptr<BlockSource> inner, uint64_t block_size)
    : inner_(std::move(inner)),
      block_size_(block_size == 0 ? 512 : block_size),
      sector_(std::max<uint64_t>(inner_->sector_size(), 512)) {}

// Reads [p, p + n) straight from the inner source, in whole sectors around the request.
Result<size_t> CachedSource::read_direct(uint64_t p, uint64_t n, std::span<uint8_t> out) const {
  const uint64_t length = inner_->len();
  const uint64_t start = p / sector_ * sector_;
  const uint64_t end = round_up(p + n, sector_);
  std::vector<uint8_t> buf(end - start, 0);
  const uint64_t readable = start >= length ? 0 : std::min(end - start, length - start);
  uint64_t got = 0;
  while (got < readable) {
    auto r = inner_->read_at(start + got, std::span(buf).subspan(got));
    if (!r) return fail(std::move(r.error()));
    if (*r == 0) break;
    got += *r;
  }
  if (got < (p + n) - start) return fail(ErrorKind::SourceReadError, "short read");
  std::memcpy(out.data(), buf.data() + (p - start), n);
  return static_cast<size_t>(n);
}

Result<std::shared_ptr<const CachedSource::Block>> CachedSource::load_block(uint64_t k, bool& failed_whole) const {
  failed_whole = false;
  const uint64_t length = inner_->len();
  const uint64_t block_start = k * block_size_;
  const uint64_t l = std::min(block_size_, length - block_start);
  auto block = std::make_shared<Block>();
  block->bytes.assign(round_up(l, sector_), 0);
  uint64_t got = 0;
  while (got < l) {
    auto r = inner_->read_at(block_start + got, std::span(block->bytes).subspan(got));
    if (!r) {
      if (block_size_ <= sector_) return fail(std::move(r.error()));
      failed_whole = true;
      std::lock_guard lock(mu_);
      if (failed_.size() < kMaxRememberedFailedBlocks) failed_.insert(k);
      return std::shared_ptr<const Block>();
    }
    if (*r == 0) break;
    got += *r;
  }
  block->valid = std::min(l, got);
  std::shared_ptr<const Block> shared = std::move(block);
  std::lock_guard lock(mu_);
  if (blocks_.size() >= kCacheCapacityBlocks && !fifo_.empty()) {
    blocks_.erase(fifo_.front());
    fifo_.pop_front();
  }
  blocks_[k] = shared;
  fifo_.push_back(k);
  return shared;
}

Result<size_t> CachedSource::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  const uint64_t length = inner_->len();
  if (offset >= length) return size_t{0};
  const uint64_t want = std::min<uint64_t>(length - offset, buf.size());
  uint64_t done = 0;
  while (done < want) {
    const uint64_t p = offset + done;
    const uint64_t k = p / block_size_;
    const uint64_t block_end = (k + 1 > length / block_size_) ? length : std::min(length, (k + 1) * block_size_);
    bool known_bad;
    {
      std::lock_guard lock(mu_);
      known_bad = !failed_.empty() && failed_.contains(k);
    }
    if (known_bad) {
      const uint64_t n = std::min(want - done, block_end - p);
      auto r = read_direct(p, n, buf.subspan(done));
      if (!r) return fail(std::move(r.error()));
      done += n;
      continue;
    }
    std::shared_ptr<const Block> block;
    {
      std::lock_guard lock(mu_);
      if (auto it = blocks_.find(k); it != blocks_.end()) block = it->second;
    }
    if (!block) {
      bool failed_whole = false;
      auto loaded = load_block(k, failed_whole);
      if (!loaded) return fail(std::move(loaded.error()));
      if (failed_whole) {
        const uint64_t n = std::min(want - done, block_end - p);
        auto r = read_direct(p, n, buf.subspan(done));
        if (!r) return fail(std::move(r.error()));
        done += n;
        continue;
      }
      block = std::move(*loaded);
    }
    const uint64_t q = p - k * block_size_;
    if (q >= block->valid) break;  // the block ended early
    const uint64_t n = std::min(want - done, block->valid - q);
    std::memcpy(buf.data() + done, block->bytes.data() + q, n);
    done += n;
  }
  return static_cast<size_t>(done);
}

}  // namespace vl::storage
