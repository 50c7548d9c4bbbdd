/*
 * Feeds a run of input pieces to zlib as one continuous stream, through a fixed scratch buffer,
 * and keeps whatever decodes before the data ends, breaks or passes the output limit. Decoder
 * failures are reported inside the outcome next to the output gathered so far; only cancellation
 * returns an error result. One decoder state lives across all pieces, so a code may be split
 * between two of them. The checksum and the produced count cover the same bytes, whether or not
 * the output is kept.
 */
#include "repair/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

namespace vl::repair {
namespace {

// zlib counts in uInt; pieces larger than that are fed in slices.
constexpr size_t kMaxZlibInput = std::numeric_limits<uInt>::max();

class Inflater {
 public:
  // Window bits of 15 expect a zlib header and Adler-32 trailer; the negative value selects raw
  // DEFLATE with neither.
  explicit Inflater(bool zlib) { ok_ = inflateInit2(&z_, zlib ? 15 : -15) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& stream() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

void append_kept(std::vector<uint8_t>& data, const uint8_t* bytes, size_t count, uint64_t limit) {
  const size_t needed = data.size() + count;
  if (needed > data.capacity()) {
    // Doubles the capacity, starting at 65,536 bytes, but caps the growth at the limit: with
    // 65,536 bytes full, 32,768 more and a limit of 100,000, it reserves 100,000 rather than
    // 131,072.
    const uint64_t grown = std::max<uint64_t>({2 * static_cast<uint64_t>(data.capacity()), needed, 65'536});
    data.reserve(static_cast<size_t>(std::max<uint64_t>(needed, std::min<uint64_t>(limit, grown))));
  }
  data.insert(data.end(), bytes, bytes + count);
}

}  // namespace

uint32_t crc32_of(std::span<const uint8_t> bytes, uint32_t crc) {
  uLong value = crc;
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), kMaxZlibInput);
    value = ::crc32(value, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<uint32_t>(value);
}

Result<InflateOutcome> inflate_tolerant(std::span<const std::span<const uint8_t>> pieces, bool zlib, uint64_t limit,
                                        bool keep, const CancelFlag& cancel) {
  InflateOutcome out;
  Inflater inflater(zlib);
  if (!inflater.ok()) {
    out.error = "deflate decompression error";
    return out;
  }
  z_stream& z = inflater.stream();
  std::array<uint8_t, kInflateScratchBytes> scratch{};
  uLong crc = 0;
  uint64_t calls = 0;

  for (size_t piece = 0; piece < pieces.size(); ++piece) {
    const std::span<const uint8_t> input = pieces[piece];
    size_t pos = 0;
    for (;;) {
      if (++calls % kInflateCancelPeriod == 0 && cancel.is_cancelled()) return std::unexpected(cancelled_error());
      // May be zero once the piece is used up; the call still matters, since zlib can hold output
      // that did not fit in the scratch buffer.
      const size_t avail = std::min(input.size() - pos, kMaxZlibInput);
      // zlib never writes through next_in; the cast only satisfies its non-const API.
      z.next_in = const_cast<Bytef*>(input.data() + pos);
      z.avail_in = static_cast<uInt>(avail);
      z.next_out = scratch.data();
      z.avail_out = static_cast<uInt>(scratch.size());
      const int status = ::inflate(&z, Z_NO_FLUSH);
      const size_t used = avail - z.avail_in;
      const size_t written = scratch.size() - z.avail_out;
      out.consumed += used;
      pos = std::min(input.size(), pos + used);

      if (written > 0) {
        const uint64_t room = out.produced >= limit ? 0 : limit - out.produced;
        const size_t counted = static_cast<size_t>(std::min<uint64_t>(written, room));
        crc = ::crc32(crc, scratch.data(), static_cast<uInt>(counted));
        if (keep && counted > 0) append_kept(out.data, scratch.data(), counted, limit);
        out.produced += counted;
        // Output that exactly fills the limit does not stop here, so a stream of just that length
        // can still finish. With a limit of 10 and 15 bytes written, 10 are counted and produced
        // becomes 11.
        if (written > room) {
          out.limit_hit = true;
          out.produced = limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1;
          out.crc32 = static_cast<uint32_t>(crc);
          return out;
        }
      }

      if (status == Z_STREAM_END) {
        out.finished = true;
        out.crc32 = static_cast<uint32_t>(crc);
        return out;
      }
      if (status == Z_NEED_DICT) {
        out.error = "deflate decompression error: requires a dictionary";
        break;
      }
      if (status == Z_OK || status == Z_BUF_ERROR) {
        // Z_BUF_ERROR only means no progress was possible, so it is not recorded as damage.
        if (used > 0 || written > 0) continue;
        break;  // this piece gives nothing more: on to the next one
      }
      out.error = "deflate decompression error";
      break;
    }
    if (out.error) break;
  }
  // Reached with no error and finished still false when the pieces run out before the end of the
  // stream.
  out.crc32 = static_cast<uint32_t>(crc);
  return out;
}

Result<InflateOutcome> inflate_tolerant(std::span<const uint8_t> input, bool zlib, uint64_t limit, bool keep,
                                        const CancelFlag& cancel) {
  const std::span<const uint8_t> one[1] = {input};
  return inflate_tolerant(std::span<const std::span<const uint8_t>>(one), zlib, limit, keep, cancel);
}

}  // namespace vl::repair
