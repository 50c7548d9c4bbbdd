/*
 * Answers each read from the scripted ranges in a fixed order: count and cancel hook, end of
 * device, latency, bad ranges, then content.
 */
#include "platform/fake/fake_block_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vl::platform::fake {

Result<size_t> FakeBlockDevice::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  const uint64_t n_reads = ++reads_;
  if (cancel_after_ != 0 && n_reads == cancel_after_ && on_cancel_) on_cancel_();
  if (offset >= len_ || buf.empty()) return size_t{0};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), len_ - offset));
  const uint64_t end = offset + n;
  auto latency = base_;
  for (const auto& s : slow_)
    if (offset < s.end && end > s.start) {
      latency = s.latency;
      break;
    }
  // The clock moves before the bad ranges are checked, so a failing read costs its latency too;
  // one past the end costs none.
  clock_.advance(latency);
  for (const auto& [b, e] : bad_)
    if (offset < e && end > b) return std::unexpected(error_from_errno(EIO));
  if (content_)
    content_(offset, buf.first(n));
  else
    std::memset(buf.data(), 0, n);
  return n;
}

}  // namespace vl::platform::fake
