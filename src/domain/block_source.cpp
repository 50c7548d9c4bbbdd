/*
 * Builds whole-buffer reads out of a source's partial ones by looping on read_at, and the default
 * batch read from those, one piece after another.
 */
#include "domain/block_source.h"

#include <limits>

namespace vl {

Status read_exact_at(const BlockSource& source, uint64_t offset, std::span<uint8_t> buf) {
  const uint64_t n = buf.size();
  // Tested before adding: with n = 16, an offset of 2^64 - 10 would wrap end to 6 and pass the
  // length check.
  if (offset > std::numeric_limits<uint64_t>::max() - n) {
    return fail(ErrorKind::SourceReadError, "offset overflow");
  }
  const uint64_t end = offset + n;
  const uint64_t length = source.len();
  if (end > length) {
    return fail(ErrorKind::SourceReadError,
                "read past end: " + std::to_string(end) + " > " + std::to_string(length));
  }
  size_t done = 0;
  while (done < buf.size()) {
    VL_TRY(auto got, source.read_at(offset + done, buf.subspan(done)));
    if (got == 0) return fail(ErrorKind::SourceReadError, "short read");
    done += got;
  }
  return {};
}

void BlockSource::read_batch(std::span<BatchRead> reads) const {
  for (auto& r : reads) r.ok = read_exact_at(*this, r.offset, r.into).has_value();
}

}  // namespace vl
