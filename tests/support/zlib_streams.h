// DEFLATE streams made with zlib for tests: raw (window bits -15), zlib-wrapped (15) or
// gzip (31), at a chosen level, optionally with a preset dictionary.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace vl::test {

inline std::vector<uint8_t> deflate_bytes(const std::vector<uint8_t>& in, int window_bits, int level = 6,
                                          const char* dictionary = nullptr) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  if (dictionary) {
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary), static_cast<uInt>(std::strlen(dictionary)));
  }
  std::vector<uint8_t> out(deflateBound(&z, in.size()) + 128);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace vl::test
