#include "fs/ext/prefetch.h"

#include <algorithm>

#include "platform/executor.h"

namespace vl::fs::ext {

namespace {

// A read of the whole range into bytes, as the scan's own read would make it.
bool read_range(const BlockSource& source, const ExtByteRange& range, std::vector<uint8_t>& bytes) {
  bytes.resize(range.length);
  return read_exact_at(source, range.offset, bytes).has_value();
}

}  // namespace

ExtPrefetch::ExtPrefetch(const BlockSource& source, platform::Executor* executor, size_t ahead)
    : source_(source), ahead_(std::max<size_t>(ahead, 1)) {
  if (executor == nullptr) return;
  group_ = std::make_unique<platform::TaskGroup>(*executor, "vl-ext-read", static_cast<unsigned>(ahead_));
  for (size_t i = 0; i <= ahead_; ++i) slots_.push_back(std::make_unique<Slot>());
}

ExtPrefetch::~ExtPrefetch() {
  // The group's end waits for the reads under way; those not begun are dropped.
  group_.reset();
}

void ExtPrefetch::start(Slot& slot, const ExtByteRange& range) {
  slot.range = range;
  slot.ok = false;
  slot.done.store(false, std::memory_order_relaxed);
  slot.used = true;
  group_->run([this, &slot]() -> Status {
    slot.ok = read_range(source_, slot.range, slot.bytes);
    slot.done.store(true, std::memory_order_release);
    return {};
  });
}

bool ExtPrefetch::wait(Slot& slot) {
  if (slot.done.load(std::memory_order_acquire)) return true;
  // A read nobody has begun is run here rather than waited for.
  return group_->help_until([&] { return slot.done.load(std::memory_order_acquire); });
}

void ExtPrefetch::drop_queued() {
  for (; queued_ > 0; --queued_) {
    (void)wait(*slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
  }
}

void ExtPrefetch::start_ahead(const Next& next, size_t held) {
  // The ranges under way are the first ones next gives: they are passed over.
  for (size_t i = 0; i < queued_; ++i) {
    if (!next()) return;
  }
  // One slot stays with the caller (held is its index, or the ring's size for none).
  while (queued_ < ahead_) {
    const size_t at = (head_ + queued_) % slots_.size();
    if (at == held) return;
    const auto range = next();
    if (!range || range->length == 0) return;
    start(*slots_[at], *range);
    ++queued_;
  }
}

ExtPrefetch::Taken ExtPrefetch::take(const ExtByteRange& range, const Next& next) {
  if (!group_) {
    now_.ok = read_range(source_, range, now_.bytes);
    return {now_.ok, &now_.bytes};
  }
  if (queued_ > 0 && slots_[head_]->range == range && wait(*slots_[head_])) {
    Slot& slot = *slots_[head_];
    const size_t held = head_;
    head_ = (head_ + 1) % slots_.size();
    --queued_;
    start_ahead(next, held);
    return {slot.ok, &slot.bytes};
  }
  // Not the range expected (the pass went elsewhere) or a read that was dropped: what was
  // read ahead goes, and the pass's own range is read now.
  drop_queued();
  now_.ok = read_range(source_, range, now_.bytes);
  start_ahead(next, slots_.size());
  return {now_.ok, &now_.bytes};
}

}  // namespace vl::fs::ext
