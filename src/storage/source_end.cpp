#include "storage/source_end.h"

#include <algorithm>
#include <vector>

#include "storage/cached.h"

namespace vl::storage {

namespace {

// Sectors larger than this are read in pieces of it (no device has them).
constexpr uint64_t kMaxProbeSector = 65536;

enum class Probe { Data, Ended, Failed };

// Reads the sector at index (devices read whole sectors only).
Probe probe(const BlockSource& source, uint64_t index, std::vector<uint8_t>& sector) {
  auto got = source.read_at(index * sector.size(), sector);
  if (got) return *got > 0 ? Probe::Data : Probe::Ended;
  return got.error().kind == ErrorKind::SourceReadError && got.error().message == kShortRead ? Probe::Ended
                                                                                              : Probe::Failed;
}

}  // namespace

std::optional<uint64_t> shrunk_end(const BlockSource& source) {
  // The block cache may still hold bytes that are gone: ask the source under it.
  const BlockSource* plain = &source;
  if (const auto* cached = dynamic_cast<const CachedSource*>(plain)) plain = &cached->inner();
  const uint64_t len = plain->len();
  const uint64_t size = std::clamp<uint64_t>(plain->sector_size(), 1, kMaxProbeSector);
  std::vector<uint8_t> sector(static_cast<size_t>(size));
  const uint64_t last = len == 0 ? 0 : (len - 1) / size;
  if (len == 0 || probe(*plain, last, sector) != Probe::Ended) return std::nullopt;
  // Sectors below lo hold data, none from hi on: halve the gap (a sector that fails for
  // another reason counts as one that is there).
  uint64_t lo = 0;
  uint64_t hi = last;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (probe(*plain, mid, sector) == Probe::Ended) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo == 0) return uint64_t{0};
  // The last sector with data may be partial.
  auto got = plain->read_at((lo - 1) * size, sector);
  return (lo - 1) * size + (got ? *got : size);
}

}  // namespace vl::storage
