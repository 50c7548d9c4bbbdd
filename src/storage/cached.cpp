/*
 * Serves reads from an inner block source through an in-memory cache of fixed-size blocks, evicted
 * in the order they were loaded. read_at looks a block up, loads it on a miss, and falls back to
 * sector-sized direct reads where loading the whole block failed, so one bad sector does not hide
 * its neighbours. read_uncached and read_batch leave the cached blocks alone. The lock mu_ guards
 * the cached blocks, their order and the set of failed blocks, and is not held while the inner
 * source reads.
 */
#include "storage/cached.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace vl::storage {
namespace {

// unit must not be zero. With unit 512, 513 gives 1024 and 512 stays 512.
uint64_t round_up(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

}  // namespace

// Recycles block buffers of one size, keeping at most kCacheSpareBuffers spare and freeing the
// rest. A buffer from take() holds old or uninitialised bytes, so its user must overwrite or clear
// them.
class CachedSource::BufferPool {
 public:
  explicit BufferPool(size_t size) : size_(size) {}
  size_t size() const { return size_; }
  std::unique_ptr<uint8_t[]> take() {
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        auto out = std::move(spare_.back());
        spare_.pop_back();
        return out;
      }
    }
    return std::unique_ptr<uint8_t[]>(new uint8_t[size_]);
  }
  void give(std::unique_ptr<uint8_t[]> buffer) {
    std::lock_guard lock(mu_);
    if (spare_.size() < kCacheSpareBuffers) spare_.push_back(std::move(buffer));
  }

 private:
  size_t size_;
  std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
};

// The later initialisers read inner_, block_size_ and sector_, so those members must be declared
// before them. Pool buffers are rounded up to whole sectors: a block size of 1000 with 512-byte
// sectors needs 1024 bytes.
CachedSource::CachedSource(std::unique_ptr<BlockSource> inner, uint64_t block_size, bool reads_directly)
    : inner_(std::move(inner)),
      block_size_(block_size == 0 ? 512 : block_size),
      sector_(std::max<uint64_t>(inner_->sector_size(), 512)),
      reads_directly_(reads_directly),
      pool_(std::make_shared<BufferPool>(round_up(block_size_, sector_))) {}

// Reads [p, p + n) straight from the inner source, in whole sectors around the request.
Result<size_t> CachedSource::read_direct(uint64_t p, uint64_t n, std::span<uint8_t> out) const {
  const uint64_t length = inner_->len();
  // For p = 700, n = 100 and 512-byte sectors this reads bytes 512 to 1023 and copies 100 bytes
  // from position 188 of the buffer.
  const uint64_t start = p / sector_ * sector_;
  const uint64_t end = round_up(p + n, sector_);
  std::vector<uint8_t> buf(end - start, 0);
  const uint64_t readable = start >= length ? 0 : std::min(end - start, length - start);
  uint64_t got = 0;
  while (got < readable) {
    VL_TRY(auto r, inner_->read_at(start + got, std::span(buf).subspan(got)));
    if (r == 0) break;
    got += r;
  }
  // Only the requested bytes have to arrive; the padding up to the sector boundary may be missing,
  // as at the end of the source.
  if (got < (p + n) - start) return fail(ErrorKind::SourceReadError, "short read");
  std::memcpy(out.data(), buf.data() + (p - start), n);
  return static_cast<size_t>(n);
}

// There are three outcomes: a block, an error, or a null block with failed_whole set, which tells
// the caller to use read_direct. Block k must start before the end of the source, or the length
// left would wrap.
Result<std::shared_ptr<const CachedSource::Block>> CachedSource::load_block(uint64_t k, bool& failed_whole) const {
  failed_whole = false;
  const uint64_t length = inner_->len();
  const uint64_t block_start = k * block_size_;
  const uint64_t l = std::min(block_size_, length - block_start);
  const uint64_t rounded = round_up(l, sector_);
  // Only a full-size block comes from the pool; the short last block of a source is its own.
  const bool pooled = rounded == pool_->size();
  // The deleter holds its own reference to the pool, so a block can return its buffer whichever of
  // the two the cache drops first. Early returns give the buffer back the same way.
  std::unique_ptr<Block, std::function<void(Block*)>> block(
      new Block{pooled ? pool_->take() : std::unique_ptr<uint8_t[]>(new uint8_t[rounded]), 0},
      [pool = pool_, pooled](Block* b) {
        if (pooled) pool->give(std::move(b->bytes));
        delete b;
      });
  std::span<uint8_t> bytes(block->bytes.get(), rounded);
  uint64_t got = 0;
  while (got < l) {
    auto r = inner_->read_at(block_start + got, bytes.subspan(got));
    if (!r) {
      // A block no larger than a sector has no smaller piece to retry, so the error is final.
      if (block_size_ <= sector_) return fail(std::move(r.error()));
      failed_whole = true;
      std::lock_guard lock(mu_);
      // Once the set is full, further bad blocks are not remembered and are tried whole again on
      // each read.
      if (failed_.size() < kMaxRememberedFailedBlocks) failed_.insert(k);
      return std::shared_ptr<const Block>();
    }
    if (*r == 0) break;
    got += *r;
  }
  // The bytes past what was read are zeros, as if the buffer had been cleared first.
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(got, rounded)), bytes.end(), uint8_t{0});
  // Reads ask for whole sectors and may bring more than the block holds, so the valid length is
  // capped at l.
  block->valid = std::min(l, got);
  std::shared_ptr<const Block> shared(std::move(block));
  std::lock_guard lock(mu_);
  if (blocks_.size() >= kCacheCapacityBlocks && !fifo_.empty()) {
    // A reader still copying from the evicted block keeps it alive through its shared pointer. If
    // this was the last reference, the buffer goes back under the pool's separate mutex while mu_
    // is held.
    blocks_.erase(fifo_.front());
    fifo_.pop_front();
  }
  blocks_[k] = shared;
  fifo_.push_back(k);
  return shared;
}

Result<size_t> CachedSource::read_uncached(uint64_t offset, std::span<uint8_t> buf) const {
  const uint64_t length = inner_->len();
  if (offset >= length) return size_t{0};
  const uint64_t want = std::min<uint64_t>(length - offset, buf.size());
  if (want == 0) return size_t{0};
  if (offset % sector_ == 0 && (want % sector_ == 0 || offset + want == length)) {
    // Whole sectors (or the source's tail) go straight into the caller's buffer.
    uint64_t got = 0;
    while (got < want) {
      auto r = inner_->read_at(offset + got, buf.subspan(got, want - got));
      if (!r) {
        if (got > 0) break;  // what was read goes back; the next read meets the error
        return fail(std::move(r.error()));
      }
      if (*r == 0) break;
      got += *r;
    }
    return static_cast<size_t>(got);
  }
  return read_direct(offset, want, buf);
}

void CachedSource::read_batch(std::span<BatchRead> reads) const {
  // Whole sectors go to the inner source together; pieces of sectors are read around the
  // cache one by one.
  const uint64_t length = inner_->len();
  std::vector<BatchRead> whole;
  std::vector<BatchRead*> asked;
  const UncachedView uncached(*this);
  for (auto& r : reads) {
    const uint64_t n = r.into.size();
    // The offset is checked first so that the subtraction cannot wrap, and comparing n with the
    // remainder avoids overflow in offset + n.
    if (n != 0 && r.offset % sector_ == 0 && n % sector_ == 0 && r.offset <= length && n <= length - r.offset) {
      whole.push_back({r.offset, r.into, false});
      asked.push_back(&r);
    } else {
      r.ok = read_exact_at(uncached, r.offset, r.into).has_value();
    }
  }
  if (whole.empty()) return;
  inner_->read_batch(whole);
  // asked[i] is the request whole[i] was made from, so results return to the right entries.
  for (size_t i = 0; i < whole.size(); ++i) asked[i]->ok = whole[i].ok;
}

// Copies block by block: with 4096-byte blocks, 200 bytes at offset 4000 take 96 from block 0 and
// 104 from block 1. The count is short at the end of the source or when a block ended early.
Result<size_t> CachedSource::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  const uint64_t length = inner_->len();
  if (offset >= length) return size_t{0};
  const uint64_t want = std::min<uint64_t>(length - offset, buf.size());
  uint64_t done = 0;
  while (done < want) {
    const uint64_t p = offset + done;
    const uint64_t k = p / block_size_;
    // The last, partial block ends at length: for 10000 bytes in 4096-byte blocks, block 1 ends at
    // 8192 and block 2 at 10000.
    const uint64_t block_end = (k + 1 > length / block_size_) ? length : std::min(length, (k + 1) * block_size_);
    bool known_bad;
    {
      std::lock_guard lock(mu_);
      known_bad = !failed_.empty() && failed_.contains(k);
    }
    if (known_bad) {
      const uint64_t n = std::min(want - done, block_end - p);
      VL_TRY_STATUS(read_direct(p, n, buf.subspan(done)));
      done += n;
      continue;
    }
    std::shared_ptr<const Block> block;
    {
      std::lock_guard lock(mu_);
      if (auto it = blocks_.find(k); it != blocks_.end()) block = it->second;
    }
    // The lookup has released mu_ by now, which matters because load_block locks it itself.
    if (!block) {
      bool failed_whole = false;
      VL_TRY(auto loaded, load_block(k, failed_whole));
      if (failed_whole) {
        const uint64_t n = std::min(want - done, block_end - p);
        VL_TRY_STATUS(read_direct(p, n, buf.subspan(done)));
        done += n;
        continue;
      }
      block = std::move(loaded);
    }
    const uint64_t q = p - k * block_size_;
    if (q >= block->valid) break;  // the block ended early
    const uint64_t n = std::min(want - done, block->valid - q);
    std::memcpy(buf.data() + done, block->bytes.get() + q, n);
    done += n;
  }
  return static_cast<size_t>(done);
}

}  // namespace vl::storage
