// GIF thumbnails: the colour tables, the LZW decoder and the first frame downscaled.
#include "formats/thumbnail.h"

#include <algorithm>
#include <cstring>

#include "domain/bytes.h"
#include "formats/thumbnail/formats.h"

namespace vl::formats {

// Reads the first image of a GIF into a small RGBA preview. The block walk keeps the global
// colours and the latest transparent index, then joins the image's data blocks for the LZW
// decoder, which returns colour indices. Interlaced rows are put back in order, and each sampled
// canvas pixel is looked up in the local table, or the global one if there is none. Damaged or
// short LZW data keeps the indices decoded before the fault, while broken headers give nothing.
std::vector<std::array<uint8_t, 3>> read_gif_color_table(std::span<const uint8_t> bytes) {
  std::vector<std::array<uint8_t, 3>> out(bytes.size() / 3);
  for (size_t i = 0; i < out.size(); ++i) out[i] = {bytes[i * 3], bytes[i * 3 + 1], bytes[i * 3 + 2]};
  return out;
}

// Each table entry stores only its last index and a link to the entry for the rest, so adding a
// string costs constant time. The largest accepted code size, 11, starts at 12-bit codes, the
// widest the 4096 entries can serve.
std::vector<uint8_t> decode_gif_lzw(std::span<const uint8_t> data, uint32_t min_code_size, uint64_t pixel_count) {
  std::vector<uint8_t> out;
  if (min_code_size < 1 || min_code_size > 11) return out;
  constexpr uint32_t kTable = 4096;
  const uint32_t clear = 1u << min_code_size;
  const uint32_t end = clear + 1;
  std::vector<uint16_t> prefix(kTable, 0);
  std::vector<uint8_t> suffix(kTable, 0);
  std::vector<uint8_t> first(kTable, 0);  // first index of each entry's string
  for (uint32_t i = 0; i < clear; ++i) suffix[i] = first[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> stack;
  stack.reserve(kTable);
  uint32_t width = min_code_size + 1;
  // The two codes after the plain indices are reserved: with a code size of 2, clear is 4, end is
  // 5 and the first free entry is 6.
  uint32_t next = clear + 2;
  int64_t prev = -1;
  uint64_t bitpos = 0;
  const uint64_t total_bits = uint64_t{data.size()} * 8;
  // Appends the string of code to out, up to the pixel count.
  const auto emit = [&](uint32_t code) {
    stack.clear();
    // The links run from the last index to the first, hence the stack. The walk ends because a
    // link points to an earlier entry.
    while (code >= clear) {
      stack.push_back(suffix[code]);
      code = prefix[code];
    }
    stack.push_back(static_cast<uint8_t>(code));
    for (auto it = stack.rbegin(); it != stack.rend() && out.size() < pixel_count; ++it) out.push_back(*it);
  };
  while (out.size() < pixel_count && bitpos + width <= total_bits) {
    uint32_t code = 0;
    // Codes are packed lowest bit first and may cross bytes: at width 3, the byte 0x8C holds 4,
    // then 1, then the low two bits of the third code.
    for (uint32_t b = 0; b < width; ++b, ++bitpos) code |= ((data[bitpos / 8] >> (bitpos % 8)) & 1u) << b;
    if (code == clear) {
      width = min_code_size + 1;
      next = clear + 2;
      prev = -1;
      continue;
    }
    if (code == end) break;
    if (prev < 0) {
      // The first code after a clear has no string before it to extend, so it must be a plain
      // index and adds no entry.
      if (code >= clear) break;
      emit(code);
      prev = code;
      continue;
    }
    if (code > next) break;
    const auto p = static_cast<uint32_t>(prev);
    uint8_t head = 0;
    // The code names the entry that is only now being made: the previous string plus its own first
    // index. After a previous code 1, this yields 1, 1.
    if (code == next) {
      if (next >= kTable) break;
      head = first[p];
      prefix[next] = static_cast<uint16_t>(p);
      suffix[next] = head;
      first[next] = first[p];
      ++next;
      emit(code);
    } else {
      head = first[code];
      emit(code);
      // Once the table is full, decoding goes on with the entries it has until a clear code comes.
      if (next < kTable) {
        prefix[next] = static_cast<uint16_t>(p);
        suffix[next] = head;
        first[next] = first[p];
        ++next;
      }
    }
    // The width grows as soon as the next free entry needs another bit: when next reaches 8, codes
    // go from 3 to 4 bits.
    if (next == (1u << width) && width < 12) ++width;
    prev = code;
  }
  return out;
}

namespace {

constexpr uint32_t kGifExtensionLimit = 10'000;

}  // namespace

namespace thumbs {

std::optional<DownscaledImage> gif_thumbnail(std::span<const uint8_t> b, uint32_t m, const CancelFlag& cancel) {
  if (b.size() < 11 || (std::memcmp(b.data(), "GIF87a", 6) != 0 && std::memcmp(b.data(), "GIF89a", 6) != 0)) {
    return std::nullopt;
  }
  const uint32_t screen_w = le16(b, 6), screen_h = le16(b, 8);
  const uint8_t flags = b[10];
  uint64_t pos = 13;
  std::vector<std::array<uint8_t, 3>> global;
  if (flags & 0x80) {
    // The low three bits give the table size: 7 means 256 colours, or 768 bytes.
    const uint64_t n = 3ull << ((flags & 7) + 1);
    if (pos + n > b.size()) return std::nullopt;
    global = read_gif_color_table(b.subspan(pos, n));
    pos += n;
  }
  int transparent = -1;  // no transparent index
  uint32_t extensions = 0;
  for (;;) {
    if (!check_cancelled(cancel) || pos >= b.size()) return std::nullopt;
    if (b[pos] == 0x21) {
      if (++extensions > kGifExtensionLimit || pos + 1 >= b.size()) return std::nullopt;
      if (b[pos + 1] == 0xF9 && pos + 3 < b.size() && b[pos + 2] == 4) {
        // A later control block replaces an earlier one, also when it sets no transparent index.
        transparent = -1;
        if ((b[pos + 3] & 1) && pos + 6 < b.size()) transparent = b[pos + 6];
      }
      uint64_t p = pos + 2;
      for (;;) {
        if (p >= b.size()) return std::nullopt;
        const uint8_t size = b[p++];
        if (size == 0) break;
        // This may step past the end; the check at the top of the loop catches it before the next
        // read.
        p += size;
      }
      pos = p;
      continue;
    }
    if (b[pos] != 0x2C) return std::nullopt;
    break;
  }
  if (pos + 10 > b.size()) return std::nullopt;
  const uint32_t left = le16(b, pos + 1), top = le16(b, pos + 3);
  const uint32_t w = le16(b, pos + 5), h = le16(b, pos + 7);
  const uint8_t packed = b[pos + 9];
  uint64_t p = pos + 10;
  std::vector<std::array<uint8_t, 3>> local;
  const bool has_local = packed & 0x80;
  if (has_local) {
    const uint64_t n = 3ull << ((packed & 7) + 1);
    if (p + n > b.size()) return std::nullopt;
    local = read_gif_color_table(b.subspan(p, n));
    p += n;
  }
  const uint64_t pixels = uint64_t{w} * h;
  if (w == 0 || h == 0 || pixels > kMaxGifFramePixels || p >= b.size()) return std::nullopt;
  const uint8_t min_code_size = b[p++];
  std::vector<uint8_t> data;
  // Codes run across block borders, so the blocks are joined before decoding. A last block cut
  // short gives the bytes it has.
  while (p < b.size()) {
    const uint8_t size = b[p++];
    if (size == 0) break;
    const uint64_t n = std::min<uint64_t>(size, b.size() - p);
    data.insert(data.end(), b.begin() + static_cast<ptrdiff_t>(p), b.begin() + static_cast<ptrdiff_t>(p + n));
    p += n;
  }
  std::vector<uint8_t> indices = decode_gif_lzw(data, min_code_size, pixels);
  const bool interlaced = packed & 0x40;
  uint64_t usable = std::min<uint64_t>(pixels, indices.size());
  if (interlaced) {
    std::vector<uint8_t> ordered(pixels, 0);
    uint64_t from = 0;
    // Start row and step of the four passes: with 8 rows, the stored rows belong at 0, 4, 2, 6, 1,
    // 3, 5, 7.
    for (const auto& [start, step] : {std::pair{0u, 8u}, {4u, 8u}, {2u, 4u}, {1u, 2u}}) {
      for (uint32_t y = start; y < h && from < indices.size(); y += step) {
        const uint64_t n = std::min<uint64_t>(w, indices.size() - from);
        std::copy_n(indices.begin() + static_cast<ptrdiff_t>(from), n,
                    ordered.begin() + static_cast<ptrdiff_t>(uint64_t{y} * w));
        from += n;
      }
    }
    indices = std::move(ordered);
    // The reordered buffer has its full size; pixels that were not decoded hold index 0.
    usable = pixels;
  }
  const bool screen = screen_w != 0 && screen_h != 0;
  // A screen with a zero side is replaced by the size of the image itself.
  const uint32_t cw = screen ? screen_w : w, ch = screen ? screen_h : h;
  if (uint64_t{cw} * ch > kMaxDecodedPixels) return std::nullopt;
  const auto& palette = has_local ? local : global;
  const auto [tw, th] = fit_thumbnail_size(cw, ch, m);
  Downscaler d = new_downscaler(cw, ch, tw, th);
  for (uint32_t y = 0; y < ch; ++y) {
    d.add_row(y, [&](uint32_t x) -> std::array<uint8_t, 4> {
      // The comparisons with left and top come first, since the unsigned differences after them
      // would wrap.
      if (x < left || y < top || x - left >= w || y - top >= h) return {0, 0, 0, 0};
      const uint64_t at = uint64_t{x - left} + uint64_t{y - top} * w;
      if (at >= usable) return {0, 0, 0, 0};
      const uint8_t ci = indices[at];
      if (ci == transparent) return {0, 0, 0, 0};
      if (ci >= palette.size()) return {0, 0, 0, 255};
      return {palette[ci][0], palette[ci][1], palette[ci][2], 255};
    });
  }
  return finish_downscaler(std::move(d));
}

}  // namespace thumbs

}  // namespace vl::formats
