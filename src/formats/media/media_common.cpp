#include "formats/media/media_common.h"

#include <fmt/format.h>

namespace vl::formats::media {

Status check_media_input_size(Bytes bytes) {
  if (bytes.size() > kMaxMediaInputBytes) {
    return fail(ErrorKind::LimitExceeded, fmt::format("input larger than {} bytes", kMaxMediaInputBytes));
  }
  return {};
}

namespace {
thread_local const WalkedScope* t_walked = nullptr;
}  // namespace

WalkedScope::WalkedScope(Bytes bytes, LetGo let_go) : bytes_(bytes), let_go_(std::move(let_go)), outer_(t_walked) {
  t_walked = this;
}

WalkedScope::~WalkedScope() { t_walked = outer_; }

const WalkedScope* WalkedScope::holding(Bytes bytes) {
  if (bytes.empty()) return nullptr;
  // Compared as addresses: the spans are of unrelated objects in general.
  const auto begin = reinterpret_cast<uintptr_t>(bytes.data());
  for (const WalkedScope* s = t_walked; s != nullptr; s = s->outer_) {
    const auto from = reinterpret_cast<uintptr_t>(s->bytes_.data());
    if (begin >= from && begin - from <= s->bytes_.size() && bytes.size() <= s->bytes_.size() - (begin - from)) return s;
  }
  return nullptr;
}

WalkWindow::WalkWindow(Bytes bytes) : scope_(WalkedScope::holding(bytes)) {
  if (scope_ == nullptr) return;
  base_ = static_cast<uint64_t>(bytes.data() - scope_->data());
  next_ = 2 * kStep;
}

void WalkWindow::pass(uint64_t pos) {
  // Whole steps only, the last one before pos kept.
  const uint64_t end = (pos - kStep) / kStep * kStep;
  if (end > done_) {
    scope_->let_go(base_ + done_, end - done_);
    done_ = end;
  }
  next_ = done_ + 2 * kStep;
}

}  // namespace vl::formats::media
