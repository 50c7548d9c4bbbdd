/*
 * Inflates one whole block into a buffer of known size by stepping an InflateStream until the
 * stream ends or the buffer is full. A stream that ends early still succeeds, and the returned
 * count tells its real length. A separate check tells from the first two bytes whether data is a
 * zlib stream.
 */
#include "storage/deflate.h"

#include <algorithm>

#include "storage/inflate.h"

namespace vl::storage {
namespace {

// A block is at most a few MiB; a healthy stream finishes in one or two calls, so this
// only stops a decompressor that keeps making tiny steps.
constexpr int kMaxInflateCalls = 64;

DomainError decompression_error(InflateStatus status) {
  if (status == InflateStatus::NeedsDictionary) {
    return DomainError(ErrorKind::InvalidData,
                       "deflate: deflate decompression error: requires a dictionary");
  }
  return DomainError(ErrorKind::InvalidData, "deflate: deflate decompression error");
}

}  // namespace

Result<size_t> inflate_deflate_block(std::span<const uint8_t> input, std::span<uint8_t> output,
                                     bool zlib_wrapped) {
  InflateStream stream(zlib_wrapped);
  if (!stream.ready()) return fail(ErrorKind::InvalidData, "deflate: deflate decompression error");
  size_t consumed = 0;
  size_t produced = 0;
  for (int call = 0; call < kMaxInflateCalls && consumed <= input.size(); ++call) {
    if (produced == output.size()) break;
    const InflateStep step = stream.step(input.subspan(consumed), output.subspan(produced), true);
    consumed += step.used;
    produced += step.written;
    if (step.status == InflateStatus::NeedsDictionary || step.status == InflateStatus::Failed) {
      return fail(decompression_error(step.status));
    }
    if (step.status == InflateStatus::StreamEnd || produced == output.size()) break;
    // Neither side moved, so another step would get no further: this is taken as input that ran
    // out before the stream ended.
    if (step.used == 0 && step.written == 0) return fail(ErrorKind::InvalidData, "deflate: truncated stream");
  }
  std::fill(output.begin() + static_cast<ptrdiff_t>(produced), output.end(), uint8_t{0});
  return produced;
}

bool starts_with_zlib_header(std::span<const uint8_t> input) {
  if (input.size() < 2) return false;
  const unsigned cmf = input[0];
  const unsigned flg = input[1];
  // For 0x78 0x9C the low nibble is 8 (DEFLATE), the high one 7 (32 KiB window), and 0x789C =
  // 30876 = 31 * 996 passes the check.
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

}  // namespace vl::storage
