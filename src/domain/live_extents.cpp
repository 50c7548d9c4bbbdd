#include "domain/live_extents.h"

#include <algorithm>

namespace vl {

void LiveExtentSet::add(uint64_t source_offset) {
  if (offsets_.size() >= kMaxLiveExtents) {
    capped_ = true;
    return;
  }
  offsets_.push_back(source_offset);
}

// The drivers note every offset before the first carved hit is looked up, so the set is
// sorted once in a normal scan.
void LiveExtentSet::fold() const {
  if (sorted_ == offsets_.size()) return;
  std::sort(offsets_.begin(), offsets_.end());
  offsets_.erase(std::unique(offsets_.begin(), offsets_.end()), offsets_.end());
  sorted_ = offsets_.size();
}

bool LiveExtentSet::contains(uint64_t source_offset) const {
  fold();
  return std::binary_search(offsets_.begin(), offsets_.end(), source_offset);
}

}  // namespace vl
