/*
 * Reads bytes at positions relative to a base offset and below a limit, keeping one window of the
 * source cached between calls. The window either points into a mapping or is copied from the block
 * source, and the other reads all reach their bytes through it. Positions and results are checked
 * before use, so an unreadable or out-of-range read comes back as an empty optional or false. On
 * top of this sit integer reads in both byte orders, a pattern search, and table walks that feed
 * running totals, maxima or lists owned by the caller.
 */
#include "carving/reader.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vl::carving {

// Only the address of the source is kept, so the source must outlive the reader; the same holds
// for the mapping in the other constructor.
BoundedReader::BoundedReader(const BlockSource& source, uint64_t base, uint64_t limit, CancelFlag cancel)
    : source_(&source), base_(base), limit_(limit), cancel_(std::move(cancel)) {}

BoundedReader::BoundedReader(const BlockSource& source, const platform::MappedFile* mapping, uint64_t base,
                             uint64_t limit, CancelFlag cancel)
    : source_(&source), mapping_(mapping), base_(base), limit_(limit), cancel_(std::move(cancel)) {}

// On success the span holds at least one byte and runs from pos to the window's end, which may be
// less than the caller needs. It is valid only until the next refill, so callers copy or inspect
// it before asking again.
std::optional<std::span<const uint8_t>> BoundedReader::window_at(uint64_t pos) {
  if (pos >= limit_ || aborted_) return std::nullopt;
  if (window_valid_ && pos >= window_start_ && pos - window_start_ < view_.size()) {
    return view_.subspan(pos - window_start_);
  }
  if (cancel_.is_cancelled()) {
    // Cancellation is checked only on a refill, and it sticks: every later call fails, even for
    // bytes still in the window.
    aborted_ = true;
    return std::nullopt;
  }
  const uint64_t size = refills_ == 0 ? kFirstWindowSize : kWindowSize;
  // Windows start at multiples of their size, so start never exceeds pos and limit_ - start cannot
  // wrap.
  const uint64_t start = pos / size * size;
  if (refills_ != UINT32_MAX) ++refills_;
  const uint64_t want = std::min(size, limit_ - start);
  // Dropped before the refill, because a failed read returns early and view_ could then describe a
  // buffer that has already been overwritten.
  window_valid_ = false;
  if (mapping_ != nullptr) {
    // The same window, in place: the bytes up to the source's end, which the mapping covers.
    const uint64_t len = mapping_->len();
    const uint64_t at = base_ > UINT64_MAX - start ? UINT64_MAX : base_ + start;
    const uint64_t filled = at < len ? std::min(want, len - at) : 0;
    view_ = filled > 0 ? mapping_->bytes().subspan(at, filled) : std::span<const uint8_t>();
    mapped_end_ = std::max(mapped_end_, at + filled);
    window_start_ = start;
    window_valid_ = true;
    if (pos - start >= filled) return std::nullopt;
    return view_.subspan(pos - start);
  }
  window_.assign(want, 0);
  uint64_t filled = 0;
  while (filled < want) {
    if (base_ > UINT64_MAX - start - filled) break;  // past any source: reads as the end
    auto got = source_->read_at(base_ + start + filled, std::span<uint8_t>(window_).subspan(filled));
    if (!got) {
      // A window that got bytes before the error ends where the data stopped; the error is
      // counted when a read at that offset is needed, as for a window that gets nothing.
      if (filled > 0) break;
      // The window stays invalid here, so asking for this position again reads again and counts
      // another error.
      ++read_errors_;
      return std::nullopt;
    }
    if (*got == 0) break;
    filled += *got;
  }
  // Cuts off the zero fill, so that bytes the source never delivered cannot be taken for data.
  window_.resize(filled);
  view_ = window_;
  window_start_ = start;
  window_valid_ = true;
  if (pos - start >= filled) return std::nullopt;
  return view_.subspan(pos - start);
}

// All or nothing: pieces of successive windows are joined until len bytes are there, and a gap
// discards them. The sum is tested for overflow before it is compared with the limit.
std::optional<std::vector<uint8_t>> BoundedReader::read_bytes(uint64_t pos, uint64_t len) {
  if (pos > UINT64_MAX - len || len > kMaxReaderRead || pos + len > limit_) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(len);
  while (out.size() < len) {
    auto w = window_at(pos + out.size());
    if (!w) return std::nullopt;
    const size_t take = std::min<uint64_t>(w->size(), len - out.size());
    out.insert(out.end(), w->begin(), w->begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> BoundedReader::read_fixed(uint64_t pos) {
  if (pos > UINT64_MAX - N || pos + N > limit_) return std::nullopt;
  std::array<uint8_t, N> out{};
  size_t got = 0;
  while (got < N) {
    auto w = window_at(pos + got);
    if (!w) return std::nullopt;
    const size_t take = std::min<size_t>(w->size(), N - got);
    std::memcpy(out.data() + got, w->data(), take);
    got += take;
  }
  return out;
}

std::optional<uint8_t> BoundedReader::read_u8(uint64_t pos) {
  auto w = window_at(pos);
  if (!w) return std::nullopt;
  return (*w)[0];
}

namespace {
// The first byte is the lowest: 34 12 gives 0x1234.
template <typename T, size_t N>
T load_le(const std::array<uint8_t, N>& b) {
  T v = 0;
  for (size_t i = 0; i < N; ++i) v = static_cast<T>(v | static_cast<T>(b[i]) << (8 * i));
  return v;
}
// The first byte is the highest: 12 34 gives 0x1234.
template <typename T, size_t N>
T load_be(const std::array<uint8_t, N>& b) {
  T v = 0;
  for (size_t i = 0; i < N; ++i) v = static_cast<T>((v << 8) | b[i]);
  return v;
}
}  // namespace

std::optional<uint16_t> BoundedReader::read_u16_le(uint64_t pos) {
  auto b = read_fixed<2>(pos);
  if (!b) return std::nullopt;
  return load_le<uint16_t>(*b);
}
std::optional<uint16_t> BoundedReader::read_u16_be(uint64_t pos) {
  auto b = read_fixed<2>(pos);
  if (!b) return std::nullopt;
  return load_be<uint16_t>(*b);
}
std::optional<uint32_t> BoundedReader::read_u32_le(uint64_t pos) {
  auto b = read_fixed<4>(pos);
  if (!b) return std::nullopt;
  return load_le<uint32_t>(*b);
}
std::optional<uint32_t> BoundedReader::read_u32_be(uint64_t pos) {
  auto b = read_fixed<4>(pos);
  if (!b) return std::nullopt;
  return load_be<uint32_t>(*b);
}
std::optional<uint64_t> BoundedReader::read_u64_le(uint64_t pos) {
  auto b = read_fixed<8>(pos);
  if (!b) return std::nullopt;
  return load_le<uint64_t>(*b);
}
std::optional<uint64_t> BoundedReader::read_u64_be(uint64_t pos) {
  auto b = read_fixed<8>(pos);
  if (!b) return std::nullopt;
  return load_be<uint64_t>(*b);
}

// An unreadable tag gives false, just like a different one.
bool BoundedReader::tag_at(uint64_t pos, std::span<const uint8_t, 4> tag) {
  auto b = read_fixed<4>(pos);
  return b && std::equal(b->begin(), b->end(), tag.begin());
}

// Returns the first match lying wholly inside [from, min(to, limit_)). An unreadable position ends
// the search with the same empty result as no match.
std::optional<uint64_t> BoundedReader::find_bytes(std::span<const uint8_t> pattern, uint64_t from, uint64_t to) {
  if (pattern.empty()) return std::nullopt;
  const uint64_t end = std::min(to, limit_);
  const uint64_t plen = pattern.size();
  uint64_t p = from;
  for (;;) {
    if (p > UINT64_MAX - plen || p + plen > end) return std::nullopt;
    // Look for the first byte window by window.
    uint64_t c = p;
    for (;;) {
      auto w = window_at(c);
      if (!w) return std::nullopt;
      const uint8_t* hit = static_cast<const uint8_t*>(std::memchr(w->data(), pattern[0], w->size()));
      if (hit != nullptr) {
        c += static_cast<uint64_t>(hit - w->data());
        break;
      }
      c += w->size();
      if (c > UINT64_MAX - plen || c + plen > end) return std::nullopt;
    }
    // A window can reach beyond end, so a first byte found there is rejected here.
    if (c > UINT64_MAX - plen || c + plen > end) return std::nullopt;
    auto bytes = read_bytes(c, plen);
    if (bytes && std::equal(bytes->begin(), bytes->end(), pattern.begin())) return c;
    // Moves one byte on, not a whole pattern, so overlapping starts are tried: AAB in AAAB fails
    // at 0 and matches at 1.
    p = c + 1;
  }
}

// entry_size must be 1 to 8, since it is a divisor and entries are assembled in an 8-byte buffer,
// which also joins those split between windows. Trailing bytes short of an entry are ignored: 10
// bytes of 4-byte entries give two. When false is returned, on_entry may already have seen earlier
// entries, so the callers' outputs can be partial.
template <typename Fn>
bool BoundedReader::walk_entries(uint64_t pos, uint64_t len, uint64_t entry_size, Fn&& on_entry) {
  if (pos > UINT64_MAX - len || pos + len > limit_) return false;
  const uint64_t count = len / entry_size;
  std::array<uint8_t, 8> entry{};
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t at = pos + k * entry_size;
    uint64_t got = 0;
    while (got < entry_size) {
      auto w = window_at(at + got);
      if (!w) return false;
      const uint64_t take = std::min<uint64_t>(w->size(), entry_size - got);
      std::memcpy(entry.data() + got, w->data(), take);
      got += take;
    }
    on_entry(std::span<const uint8_t>(entry.data(), entry_size));
  }
  return true;
}

// Entries are big-endian, and any entry_size other than 2 is read as 4. Both outputs are added to,
// not reset, so a table can be fed in pieces.
bool BoundedReader::sum_byte_counts(uint64_t pos, uint64_t len, uint64_t entry_size, uint64_t row_bytes,
                                    bool& over_long, uint64_t& total) {
  const uint64_t size = entry_size == 2 ? 2 : 4;
  // With row_bytes 100 the threshold is 208: a count of 208 passes, 209 sets over_long.
  const uint64_t threshold = row_bytes > (UINT64_MAX - 8) / 2 ? UINT64_MAX : 2 * row_bytes + 8;
  return walk_entries(pos, len, size, [&](std::span<const uint8_t> e) {
    uint64_t count = 0;
    for (uint8_t b : e) count = (count << 8) | b;
    total = total > UINT64_MAX - count ? UINT64_MAX : total + count;
    if (count > threshold) over_long = true;
  });
}

bool BoundedReader::max_vhd_bat_entry(uint64_t pos, uint64_t len, bool& found, uint32_t& max) {
  return walk_entries(pos, len, 4, [&](std::span<const uint8_t> e) {
    const uint32_t v = (uint32_t{e[0]} << 24) | (uint32_t{e[1]} << 16) | (uint32_t{e[2]} << 8) | e[3];
    // All ones marks an unallocated block, which would otherwise win as the maximum.
    if (v == 0xFFFFFFFFu) return;
    if (!found || v > max) max = v;
    found = true;
  });
}

// The caller keeps counter between calls, because an entry's meaning depends on its index in the
// whole table. With chunk_ratio 4, every fifth entry describes a sector bitmap and the others
// payload blocks.
bool BoundedReader::max_vhdx_bat_end(uint64_t pos, uint64_t len, uint64_t& counter, uint64_t chunk_ratio,
                                     uint64_t block_size, uint64_t& max_end) {
  // Without the guard the sum would wrap to 0 and the modulo below would divide by zero.
  const uint64_t period = chunk_ratio == UINT64_MAX ? UINT64_MAX : chunk_ratio + 1;
  return walk_entries(pos, len, 8, [&](std::span<const uint8_t> e) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v |= uint64_t{e[i]} << (8 * i);
    ++counter;
    const uint64_t state = v & 7;
    // The low 20 bits are not part of the offset: 0x300006 is state 6 at 0x300000, and a
    // block_size of 0x200000 puts its end at 0x500000.
    const uint64_t offset = v & ~uint64_t{0xFFFFF};
    uint64_t extent = 0;
    if (counter % period == 0) {
      if (state != 6) return;
      extent = uint64_t{1} << 20;
    } else {
      // Only fully (6) or partially (7) present blocks occupy space in the file; a bitmap block
      // counts only in state 6.
      if (state != 6 && state != 7) return;
      extent = block_size;
    }
    const uint64_t end = offset > UINT64_MAX - extent ? UINT64_MAX : offset + extent;
    max_end = std::max(max_end, end);
  });
}

bool BoundedReader::collect_grain_entries(uint64_t pos, uint64_t len, std::vector<uint32_t>& list) {
  return walk_entries(pos, len, 4, [&](std::span<const uint8_t> e) {
    const uint32_t v = uint32_t{e[0]} | (uint32_t{e[1]} << 8) | (uint32_t{e[2]} << 16) | (uint32_t{e[3]} << 24);
    // 0 and 1 stand for grains without stored data, so only real locations are appended, in table
    // order and with duplicates kept.
    if (v > 1) list.push_back(v);
  });
}

}  // namespace vl::carving
