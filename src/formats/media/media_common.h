// Helpers shared by the media repair engines: the input size limit, the cancel poll of long
// loops, the read-ahead and the window of frame walks, and big- and little-endian writers for
// the files they build.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "domain/byte_match.h"
#include "domain/error.h"
#include "formats/common.h"
#include "formats/walk_window.h"

namespace vl::formats::media {

// The media engines read their input through a mapping and keep tables, not the file: their
// limit is that of streamed recordings. An engine whose output is built whole is handed at most
// kMaxRepairInputBytes by the repair entry.
inline constexpr uint64_t kMaxMediaInputBytes = kMaxStreamedMediaBytes;

// LimitExceeded "input larger than 68719476736 bytes" for an input above the limit.
[[nodiscard]] Status check_media_input_size(Bytes bytes);

// Counts loop steps and looks at the cancel flag whenever the low 8 bits wrap to 0.
class CancelPoll {
 public:
  explicit CancelPoll(const CancelFlag& cancel) : cancel_(cancel) {}
  [[nodiscard]] Status step() {
    if ((++steps_ & 0xFFu) == 0 && cancel_.is_cancelled()) return fail(cancelled_error());
    return {};
  }

 private:
  const CancelFlag& cancel_;
  uint32_t steps_ = 0;
};

// The walk window (formats/walk_window.h), by the names the media engines use.
using formats::BackwardWalkWindow;
using formats::WalkedScope;
using formats::WalkWindow;

// A walk from one frame header to the next waits for memory at every header of a large file,
// since where the next header lies is known only once this one is read. ReadAhead asks for
// the bytes a little ahead of the walk, line by line, so that they are on their way while the
// walk reads the headers before them. Only a hint: nothing is read and nothing can fault.
// A walk that reads ahead goes forwards, so it carries its WalkWindow too.
class ReadAhead {
 public:
  explicit ReadAhead(Bytes bytes) : data_(bytes.data()), size_(bytes.size()), window_(bytes) {}
  // The walk is at pos; it goes on forwards.
  void at(uint64_t pos) {
    window_.at(pos);
    if (next_ < pos) next_ = pos & ~(kLine - 1);
    const uint64_t want = std::min(size_, pos + kDistance);
    for (; next_ < want; next_ += kLine) __builtin_prefetch(data_ + next_);
  }

 private:
  static constexpr uint64_t kLine = 64;
  static constexpr uint64_t kDistance = 4096;
  const uint8_t* data_;
  uint64_t size_;
  uint64_t next_ = 0;
  WalkWindow window_;
};

using Buffer = std::vector<uint8_t>;

// Exact products of media times and timescales.
__extension__ typedef unsigned __int128 U128;

// value x mul / max(div, 1), exact, saturating at the largest u64.
inline uint64_t scale_exact(uint64_t value, uint64_t mul, uint64_t div) {
  const U128 r = static_cast<U128>(value) * mul / (div == 0 ? 1 : div);
  return r > static_cast<U128>(~uint64_t{0}) ? ~uint64_t{0} : static_cast<uint64_t>(r);
}

inline void put_be32(Buffer& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
inline void put_be64(Buffer& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
inline void put_le16(Buffer& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put_le32(Buffer& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
inline void put_text(Buffer& out, std::string_view text) {
  for (char c : text) out.push_back(static_cast<uint8_t>(c));
}
inline void put_bytes(Buffer& out, Bytes bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

inline void store_be32(Buffer& out, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void store_be64(Buffer& out, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline void store_le16(Buffer& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void store_le32(Buffer& out, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

using vl::bytes_equal;

}  // namespace vl::formats::media
