/*
 * Keeps a per-thread chain of scopes and turns the positions a walk tells into step-aligned ranges
 * handed to the scope holding its bytes. A window looks up its scope once, when constructed, so
 * the scope must exist before the window and outlive it. The search helpers at the end drive a
 * window or hand back a range directly.
 */
#include "formats/walk_window.h"

#include <algorithm>

namespace vl::formats {

namespace {
thread_local const WalkedScope* t_walked = nullptr;
}  // namespace

WalkedScope::WalkedScope(Bytes bytes, LetGo let_go) : bytes_(bytes), let_go_(std::move(let_go)), outer_(t_walked) {
  t_walked = this;
}

// Scopes must end in the reverse order of their making, on the same thread, or the chain would
// point at the wrong one.
WalkedScope::~WalkedScope() { t_walked = outer_; }

const WalkedScope* WalkedScope::holding(Bytes bytes) {
  if (bytes.empty()) return nullptr;
  // Compared as addresses: the spans are of unrelated objects in general.
  const auto begin = reinterpret_cast<uintptr_t>(bytes.data());
  for (const WalkedScope* s = t_walked; s != nullptr; s = s->outer_) {
    const auto from = reinterpret_cast<uintptr_t>(s->bytes_.data());
    // Each test guards the subtraction in the next, so nothing wraps and a range reaching past the
    // scope's end is not taken.
    if (begin >= from && begin - from <= s->bytes_.size() && bytes.size() <= s->bytes_.size() - (begin - from)) return s;
  }
  return nullptr;
}

WalkWindow::WalkWindow(Bytes bytes) : scope_(WalkedScope::holding(bytes)), size_(bytes.size()) {
  if (scope_ == nullptr) return;
  base_ = static_cast<uint64_t>(bytes.data() - scope_->data());
  // Zero makes the first at() call pass(), which records the start. Without a scope next_ keeps
  // its largest value and pass() is not reached.
  next_ = 0;
}

WalkWindow::~WalkWindow() {
  const uint64_t end = std::min(furthest_, size_);
  if (started_ && done_ < end) scope_->let_go(base_ + done_, end - done_);
}

void WalkWindow::pass(uint64_t pos) {
  if (!started_) {
    // What lies before the walk's start is not this walk's to give back.
    started_ = true;
    done_ = pos / kStep * kStep;
    next_ = done_ + 2 * kStep;
    return;
  }
  // Whole steps only, the last one before pos kept.
  const uint64_t end = (pos - kStep) / kStep * kStep;
  if (end > done_) {
    scope_->let_go(base_ + done_, end - done_);
    done_ = end;
  }
  next_ = done_ + 2 * kStep;
}

BackwardWalkWindow::BackwardWalkWindow(Bytes bytes) : scope_(WalkedScope::holding(bytes)), size_(bytes.size()) {
  if (scope_ == nullptr) return;
  base_ = static_cast<uint64_t>(bytes.data() - scope_->data());
  next_ = ~uint64_t{0};
}

BackwardWalkWindow::~BackwardWalkWindow() {
  if (started_ && lowest_ < done_) scope_->let_go(base_ + lowest_, done_ - lowest_);
}

void BackwardWalkWindow::pass(uint64_t pos) {
  constexpr uint64_t kStep = WalkWindow::kStep;
  // A walk may first tell the end of its bytes; the start is then taken from the first position
  // inside them.
  if (pos >= size_) return;
  if (!started_) {
    started_ = true;
    done_ = std::min(size_, (pos / kStep + 1) * kStep);
  } else {
    // Whole steps only, the one after pos kept.
    const uint64_t start = (pos / kStep + 2) * kStep;
    if (start < done_) {
      scope_->let_go(base_ + start, done_ - start);
      done_ = start;
    }
  }
  next_ = done_ >= 2 * kStep ? done_ - 2 * kStep : 0;
}

std::optional<size_t> find_bytes_walked(Bytes haystack, Bytes needle, size_t start, WalkWindow& window) {
  if (needle.empty()) return std::nullopt;
  const size_t stretch = static_cast<size_t>(WalkWindow::kStep);
  for (size_t from = start; from < haystack.size();) {
    window.at(from);
    // Starts from `from` to `from + stretch`; the next stretch begins where these end.
    const size_t end = haystack.size() - from <= stretch + needle.size() ? haystack.size() : from + stretch + needle.size();
    if (const auto hit = find_bytes(haystack.first(end), needle, from)) return hit;
    if (end == haystack.size()) break;
    // Steps back by one byte less than the needle, so a hit lying across the seam is still found.
    from = end - needle.size() + 1;
  }
  window.at(haystack.size());
  return std::nullopt;
}

bool contains_walked(Bytes haystack, std::string_view needle) {
  WalkWindow window(haystack);
  return find_bytes_walked(haystack, as_bytes(needle), 0, window).has_value();
}

const storage::InflatePassed& let_go_passed() {
  static const storage::InflatePassed passed = [](std::span<const uint8_t> bytes) { let_go_read(bytes); };
  return passed;
}

void let_go_read(Bytes bytes) {
  if (const WalkedScope* scope = WalkedScope::holding(bytes)) {
    scope->let_go(static_cast<uint64_t>(bytes.data() - scope->data()), bytes.size());
  }
}

}  // namespace vl::formats
