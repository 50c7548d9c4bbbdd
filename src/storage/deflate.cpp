#include "storage/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace vl::storage {
namespace {

// A block is at most a few MiB; a healthy stream finishes in one or two calls, so this
// only stops a decompressor that keeps making tiny steps.
constexpr int kMaxInflateCalls = 64;

class Inflater {
 public:
  explicit Inflater(bool zlib_wrapped) {
    ok_ = inflateInit2(&z_, zlib_wrapped ? 15 : -15) == Z_OK;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

DomainError decompression_error(int rc) {
  if (rc == Z_NEED_DICT) {
    return DomainError(ErrorKind::InvalidData,
                       "deflate: deflate decompression error: requires a dictionary");
  }
  return DomainError(ErrorKind::InvalidData, "deflate: deflate decompression error");
}

}  // namespace

Result<size_t> inflate_deflate_block(std::span<const uint8_t> input, std::span<uint8_t> output,
                                     bool zlib_wrapped) {
  Inflater inf(zlib_wrapped);
  if (!inf.ok()) return fail(ErrorKind::InvalidData, "deflate: deflate decompression error");
  z_stream& z = inf.z();
  size_t consumed = 0;
  size_t produced = 0;
  for (int call = 0; call < kMaxInflateCalls && consumed <= input.size(); ++call) {
    if (produced == output.size()) break;
    const size_t in_n = std::min<size_t>(input.size() - consumed, UINT_MAX);
    const size_t out_n = std::min<size_t>(output.size() - produced, UINT_MAX);
    // zlib never writes through next_in; the cast only satisfies its non-const API.
    z.next_in = const_cast<Bytef*>(input.data() + consumed);
    z.avail_in = static_cast<uInt>(in_n);
    z.next_out = output.data() + produced;
    z.avail_out = static_cast<uInt>(out_n);
    const int rc = inflate(&z, Z_FINISH);
    const size_t used = in_n - z.avail_in;
    const size_t made = out_n - z.avail_out;
    consumed += used;
    produced += made;
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) return fail(decompression_error(rc));
    if (rc == Z_STREAM_END || produced == output.size()) break;
    if (used == 0 && made == 0) return fail(ErrorKind::InvalidData, "deflate: truncated stream");
  }
  std::fill(output.begin() + static_cast<ptrdiff_t>(produced), output.end(), uint8_t{0});
  return produced;
}

bool starts_with_zlib_header(std::span<const uint8_t> input) {
  if (input.size() < 2) return false;
  const unsigned cmf = input[0];
  const unsigned flg = input[1];
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

}  // namespace vl::storage
