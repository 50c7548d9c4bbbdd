/*
 * Serves positioned reads from a memory buffer or from runs of another source laid end to end. The
 * runs are built with increasing logical offsets, and a read finds the run holding its offset and
 * passes the shifted request on. One read never crosses a run's end, so it may return fewer bytes
 * than asked and callers must loop.
 */
#include "carving/sources.h"

#include <algorithm>
#include <cstring>

namespace vl::carving {

Result<size_t> SliceSource::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (offset >= bytes_.size()) return size_t{0};
  const size_t n = std::min<uint64_t>(bytes_.size() - offset, buf.size());
  if (n != 0) std::memcpy(buf.data(), bytes_.data() + offset, n);
  return n;
}

ExtentMappedSource ExtentMappedSource::from_extents(std::span<const Extent> extents, const BlockSource& inner) {
  std::vector<MappedRun> runs;
  uint64_t logical = 0;
  const uint64_t source_len = inner.len();
  for (const Extent& e : extents) {
    // A skipped extent takes no logical space, so later runs move up.
    if (e.source_offset >= source_len) continue;
    const uint64_t length = std::min(e.length, source_len - e.source_offset);
    if (length == 0) continue;
    runs.push_back(MappedRun{logical, e.source_offset, length});
    logical = logical > UINT64_MAX - length ? UINT64_MAX : logical + length;
  }
  return ExtentMappedSource(std::move(runs), inner, logical);
}

Result<size_t> ExtentMappedSource::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (buf.empty() || offset >= total_length_) return size_t{0};
  for (const MappedRun& run : runs_) {
    // Subtracting first avoids overflow in logical_offset + length.
    if (offset >= run.logical_offset && offset - run.logical_offset < run.length) {
      const uint64_t rel = offset - run.logical_offset;
      const size_t n = std::min<uint64_t>(run.length - rel, buf.size());
      return inner_->read_at(run.source_offset + rel, buf.first(n));
    }
  }
  return size_t{0};
}

}  // namespace vl::carving
