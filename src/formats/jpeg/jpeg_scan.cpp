#include "formats/jpeg/jpeg_scan.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "domain/byte_match.h"
#include "domain/bytes.h"
#include "formats/jpeg/jpeg.h"

namespace vl::formats {

namespace {


enum class EntropyStep : uint8_t { Data, Fill, Stop };

// Takes the entropy-coded byte at `pos`. Data: `byte` is set and `pos` moves past it (and past
// the 00 stuffed after an FF). Fill: an FF fill byte, which `pos` moves past. Stop: a marker
// or the end of the data, at `stop`; `pos` stays where it is.
inline EntropyStep next_entropy_byte(Bytes bytes, uint64_t& pos, uint8_t& byte, uint64_t& stop) {
  const uint64_t n = bytes.size();
  if (pos >= n) {
    stop = n;
    return EntropyStep::Stop;
  }
  byte = bytes[pos];
  if (byte != 0xFF) {
    pos += 1;
    return EntropyStep::Data;
  }
  if (pos + 1 >= n) {
    stop = pos;
    return EntropyStep::Stop;
  }
  const uint8_t next = bytes[pos + 1];
  if (next == 0xFF) {
    pos += 1;
    return EntropyStep::Fill;
  }
  if (next != 0x00) {
    stop = pos;
    return EntropyStep::Stop;
  }
  pos += 2;
  return EntropyStep::Data;
}

// Appends bytes while the buffer holds fewer than 57 bits; stops for good at a marker or at
// the end of the data.
void refill(EntropyBitReader& r) {
  while (r.bit_count < 57 && !r.marker_hit) {
    uint8_t byte = 0;
    const EntropyStep step = next_entropy_byte(r.bytes, r.pos, byte, r.marker_offset);
    if (step == EntropyStep::Stop) {
      r.marker_hit = true;
      break;
    }
    if (step == EntropyStep::Fill) continue;
    r.buffer = (r.buffer << 8) | byte;
    r.bit_count += 8;
  }
}

[[nodiscard]] inline std::expected<uint32_t, EntropyFault> read_bit(EntropyBitReader& r) {
  if (r.bit_count == 0) {
    refill(r);
    if (r.bit_count == 0) return std::unexpected(EntropyFault::OutOfData);
  }
  r.bit_count -= 1;
  return static_cast<uint32_t>((r.buffer >> r.bit_count) & 1u);
}

}  // namespace

std::optional<ParsedHuffmanTable> parse_dht_table(Bytes payload, uint64_t& at) {
  if (payload.size() - at < 17) return std::nullopt;
  const uint8_t class_id = payload[at];
  if (class_id > 0x1F || (class_id & 0x0F) > 3) return std::nullopt;
  ParsedHuffmanTable out;
  out.table_class = static_cast<uint8_t>(class_id >> 4);
  out.id = static_cast<uint8_t>(class_id & 0x0F);
  std::array<uint32_t, 17> counts{};
  uint32_t total = 0;
  for (uint32_t l = 1; l <= 16; ++l) {
    counts[l] = payload[at + l];
    total += counts[l];
  }
  if (total > 256 || payload.size() - at - 17 < total) return std::nullopt;
  const auto values_begin = payload.begin() + static_cast<ptrdiff_t>(at + 17);
  out.table.values.assign(values_begin, values_begin + total);
  HuffmanDecodeTable& t = out.table;
  int64_t code = 0;
  int32_t index = 0;
  for (uint32_t l = 1; l <= 16; ++l) {
    const auto count = static_cast<int64_t>(counts[l]);
    t.min_code[l] = static_cast<int32_t>(code);
    if (code + count > (int64_t{1} << l)) return std::nullopt;
    t.max_code[l] = count == 0 ? -1 : static_cast<int32_t>(code + count - 1);
    t.first_value[l] = index;
    index += static_cast<int32_t>(count);
    code = 2 * (code + count);
  }
  t.max_code[17] = 0x7FFFFFFF;
  at += 17 + total;
  return out;
}

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

std::optional<FrameHeader> parse_frame_header(uint8_t marker, Bytes p) {
  if (p.size() < 6) return std::nullopt;
  const uint8_t count = p[5];
  if (count < 1 || count > 4) return std::nullopt;
  FrameHeader f;
  f.precision = p[0];
  f.height = be16(p, 1);
  f.width = be16(p, 3);
  f.marker = marker;
  if (f.width == 0 || p.size() < 6 + 3 * size_t{count}) return std::nullopt;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = 6 + 3 * i;
    const auto h = static_cast<uint8_t>(p[at + 1] >> 4);
    const auto v = static_cast<uint8_t>(p[at + 1] & 0x0F);
    if (h < 1 || h > 4 || v < 1 || v > 4 || p[at + 2] > 3) return std::nullopt;
    f.components.push_back(FrameComponent{p[at], h, v, p[at + 2]});
  }
  return f;
}

std::optional<ScanHeader> parse_scan_header(Bytes p) {
  if (p.empty()) return std::nullopt;
  const uint8_t count = p[0];
  if (count < 1 || count > 4 || p.size() < 2 * size_t{count} + 4) return std::nullopt;
  ScanHeader s;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t tables = p[2 + 2 * i];
    const auto dc = static_cast<uint8_t>(tables >> 4);
    const auto ac = static_cast<uint8_t>(tables & 0x0F);
    if (dc > 3 || ac > 3) return std::nullopt;
    s.components.push_back(ScanComponent{p[1 + 2 * i], dc, ac});
  }
  const size_t tail = 1 + 2 * size_t{count};
  s.spectral_start = p[tail];
  s.spectral_end = p[tail + 1];
  s.successive_approximation = p[tail + 2];
  return s;
}

std::expected<uint32_t, EntropyFault> read_bits(EntropyBitReader& r, uint32_t n) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < n; ++i) {
    VL_TRY(const auto bit, read_bit(r));
    value = (value << 1) | bit;
  }
  return value;
}

std::expected<uint8_t, EntropyFault> decode_huffman_symbol(const HuffmanDecodeTable& t, EntropyBitReader& r) {
  auto bit = read_bit(r);
  if (!bit) return std::unexpected(bit.error());
  int32_t code = static_cast<int32_t>(*bit);
  uint32_t l = 1;
  while (code > t.max_code[l]) {
    if (l == 16) return std::unexpected(EntropyFault::Invalid);
    bit = read_bit(r);
    if (!bit) return std::unexpected(bit.error());
    code = (code << 1) | static_cast<int32_t>(*bit);
    ++l;
  }
  const int64_t index = int64_t{t.first_value[l]} + code - t.min_code[l];
  if (index < 0 || static_cast<uint64_t>(index) >= t.values.size()) return std::unexpected(EntropyFault::Invalid);
  return t.values[static_cast<size_t>(index)];
}

bool read_restart_marker(EntropyBitReader& r) {
  r.buffer = 0;
  r.bit_count = 0;
  const uint64_t n = r.bytes.size();
  uint64_t at = r.marker_hit ? r.marker_offset : r.pos;
  if (!r.marker_hit) {
    while (at + 1 < n && r.bytes[at] == 0xFF && r.bytes[at + 1] == 0xFF) ++at;
  }
  if (at + 1 >= n || r.bytes[at] != 0xFF || r.bytes[at + 1] < 0xD0 || r.bytes[at + 1] > 0xD7) return false;
  r.pos = at + 2;
  r.marker_hit = false;
  return true;
}

namespace {

// The walks below read the bits a symbol at a time, from a buffer they fill as they like.
// What is judged from the reader above (data left over, a restart marker where one belongs)
// depends on how far it had read: it takes in eight data bytes each time its buffer runs dry.
// That state is a function of the bits used, and `original` works it out, so the judgements
// come out as those of the bit-by-bit walk.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

struct FastReader {
  Bytes bytes;
  uint64_t begin = 0;  // where the data starts
  uint64_t pos = 0;
  uint64_t buffer = 0;  // valid bits in the low `count` bits
  uint32_t count = 0;
  uint64_t loaded = 0;  // data bytes taken in
  bool marker_hit = false;
  uint64_t marker_offset = 0;
  // The offset after each of the last data bytes taken in, by their count modulo 16.
  std::array<uint64_t, 16> after{};

  FastReader(Bytes b, uint64_t start) : bytes(b), begin(start), pos(start) { after[0] = start; }

  uint64_t used_bits() const { return loaded * 8 - count; }

  // Takes in bytes while the buffer holds 56 bits or fewer, by the rules of `refill`.
  void fill() {
    const uint64_t n = bytes.size();
    while (count <= 56 && !marker_hit) {
      if (pos <= n && n - pos >= 8) {
        uint64_t v = 0;
        std::memcpy(&v, bytes.data() + pos, 8);
        const uint64_t inverted = ~v;  // a zero byte where v holds an FF
        if (((inverted - kOnes) & ~inverted & kHighs) == 0) {
          if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
          const uint32_t take = (64 - count) / 8;
          buffer = take == 8 ? v : (buffer << (8 * take)) | (v >> (64 - 8 * take));
          for (uint32_t i = 1; i <= take; ++i) after[(loaded + i) & 15] = pos + i;
          pos += take;
          loaded += take;
          count += 8 * take;
          return;
        }
      }
      uint8_t byte = 0;
      const EntropyStep step = next_entropy_byte(bytes, pos, byte, marker_offset);
      if (step == EntropyStep::Stop) {
        marker_hit = true;
        return;
      }
      if (step == EntropyStep::Fill) continue;
      buffer = (buffer << 8) | byte;
      count += 8;
      ++loaded;
      after[loaded & 15] = pos;
    }
  }

  // The next 32 bits (zeros past the end of the data) and how many of them are data.
  uint32_t peek32(uint32_t& avail) {
    if (count < 32) fill();
    avail = count;
    if (count >= 32) return static_cast<uint32_t>(buffer >> (count - 32));
    return static_cast<uint32_t>((buffer << (32 - count)) & 0xFFFFFFFFu);
  }
  void consume(uint32_t n) { count -= n; }

  // The bit-by-bit reader as it would stand after the bits used so far.
  EntropyBitReader original() const {
    EntropyBitReader r{bytes, begin};
    const uint64_t used = used_bits();
    const uint64_t want = (used + 63) / 64 * 8;  // data bytes it would have taken in
    if (want <= loaded) {
      r.pos = after[want & 15];
      r.bit_count = static_cast<uint32_t>(want * 8 - used);
      return r;
    }
    if (marker_hit) {
      r.pos = marker_offset;
      r.marker_hit = true;
      r.marker_offset = marker_offset;
      r.bit_count = static_cast<uint32_t>(loaded * 8 - used);
      return r;
    }
    // Further than this reader has read: take in the rest as it would.
    r.pos = after[loaded & 15];
    uint64_t got = loaded;
    while (got < want) {
      uint8_t byte = 0;
      const EntropyStep step = next_entropy_byte(bytes, r.pos, byte, r.marker_offset);
      if (step == EntropyStep::Stop) {
        r.marker_hit = true;
        break;
      }
      if (step == EntropyStep::Data) ++got;
    }
    r.bit_count = static_cast<uint32_t>(got * 8 - used);
    return r;
  }

  // The offset after the data byte the used bits end in, when they end inside one: the bits
  // of it used and the byte.
  struct Cut {
    uint64_t end = 0;
    uint8_t bits = 0;
    uint8_t byte = 0;
    bool sound = true;
  };
  Cut cut() const {
    const uint64_t used = used_bits();
    Cut c;
    c.end = after[(used / 8) & 15];
    c.bits = static_cast<uint8_t>(used % 8);
    if (c.bits > 0) {
      uint64_t b = c.end;
      while (b + 1 < bytes.size() && bytes[b] == 0xFF && bytes[b + 1] == 0xFF) ++b;
      c.sound = b < bytes.size();
      if (c.sound) c.byte = bytes[b];
    }
    return c;
  }
};

// Calls f(length, code, symbol) for every code of the table at most max_bits long.
template <typename F>
void for_each_short_code(const HuffmanDecodeTable& t, uint32_t max_bits, F&& f) {
  for (uint32_t l = 1; l <= max_bits; ++l) {
    if (t.max_code[l] < 0) continue;
    for (int32_t code = t.min_code[l]; code <= t.max_code[l]; ++code) {
      const int64_t index = int64_t{t.first_value[l]} + code - t.min_code[l];
      if (index < 0 || static_cast<uint64_t>(index) >= t.values.size()) continue;
      f(l, static_cast<uint32_t>(code), t.values[static_cast<size_t>(index)]);
    }
  }
}

// Fills every entry of a lookup of `bits` bits that begins with the code of `length` bits.
template <typename Lookup>
void fill_prefix(Lookup& look, uint32_t bits, uint32_t length, uint32_t code, uint16_t entry) {
  const uint32_t shift = bits - length;
  for (uint32_t k = 0; k < (1u << shift); ++k) look[(code << shift) | k] = entry;
}

constexpr uint32_t kLookBits = 9;
// Per prefix of kLookBits bits: the length of the code it begins with in the high byte (0 when
// that code is longer or there is none), the symbol in the low byte.
using HuffmanLookup = std::array<uint16_t, size_t{1} << kLookBits>;

HuffmanLookup make_lookup(const HuffmanDecodeTable& t) {
  HuffmanLookup look{};
  for_each_short_code(t, kLookBits, [&](uint32_t l, uint32_t code, uint8_t symbol) {
    fill_prefix(look, kLookBits, l, code, static_cast<uint16_t>((l << 8) | symbol));
  });
  return look;
}

constexpr uint32_t kRunBits = 11;
// Per prefix of kRunBits bits, for an AC table: the length of the code it begins with and of
// the coefficient bits after it together in the high byte (0 when that is longer, or the
// symbol is not one a block may hold), the symbol in the low byte.
using AcRunLookup = std::array<uint16_t, size_t{1} << kRunBits>;

AcRunLookup make_run_lookup(const HuffmanDecodeTable& t) {
  AcRunLookup look{};
  for_each_short_code(t, kRunBits, [&](uint32_t l, uint32_t code, uint8_t rs) {
    const uint32_t size = rs & 0x0F;
    if (size > 10 || l + size > kRunBits) return;
    fill_prefix(look, kRunBits, l, code, static_cast<uint16_t>(((l + size) << 8) | rs));
  });
  return look;
}

constexpr int kOutOfData = -1;
constexpr int kInvalid = -2;

// decode_huffman_symbol's answer: the symbol, kOutOfData or kInvalid.
inline int fast_symbol(const HuffmanDecodeTable& t, const HuffmanLookup& look, FastReader& r) {
  uint32_t avail = 0;
  const uint32_t bits = r.peek32(avail);
  const uint32_t entry = look[bits >> (32 - kLookBits)];
  if (const uint32_t length = entry >> 8; length != 0) {
    if (length > avail) return kOutOfData;
    r.consume(length);
    return static_cast<int>(entry & 0xFF);
  }
  for (uint32_t l = kLookBits + 1; l <= 16; ++l) {
    if (l > avail) return kOutOfData;
    const auto code = static_cast<int32_t>(bits >> (32 - l));
    if (code <= t.max_code[l]) {
      const int64_t index = int64_t{t.first_value[l]} + code - t.min_code[l];
      if (index < 0 || static_cast<uint64_t>(index) >= t.values.size()) return kInvalid;
      r.consume(l);
      return t.values[static_cast<size_t>(index)];
    }
  }
  return kInvalid;
}

// read_bits' answer for n up to 16: the value, or kOutOfData.
inline int fast_bits(FastReader& r, uint32_t n) {
  if (n == 0) return 0;
  uint32_t avail = 0;
  const uint32_t bits = r.peek32(avail);
  if (n > avail) return kOutOfData;
  r.consume(n);
  return static_cast<int>(bits >> (32 - n));
}

int32_t extend_value(uint32_t value, uint32_t size) {
  if (size == 0) return 0;
  return value < (1u << (size - 1)) ? static_cast<int32_t>(value) - static_cast<int32_t>((1u << size) - 1)
                                    : static_cast<int32_t>(value);
}

// One block's entropy-coded data read through: 0 when the block decoded, else its fault, with
// the block's DC difference.
inline int fast_block(const HuffmanDecodeTable& dc, const HuffmanLookup& dc_look, const HuffmanDecodeTable& ac,
                      const HuffmanLookup& ac_look, const AcRunLookup& ac_runs, FastReader& r, int32_t& diff) {
  const int s = fast_symbol(dc, dc_look, r);
  if (s < 0) return s;
  if (s > 11) return kInvalid;
  const int v = fast_bits(r, static_cast<uint32_t>(s));
  if (v < 0) return v;
  diff = extend_value(static_cast<uint32_t>(v), static_cast<uint32_t>(s));
  uint32_t k = 1;
  while (k < 64) {
    // A short code and its coefficient bits are taken in one step; the coefficients are not
    // wanted, only where the next symbol begins.
    uint32_t avail = 0;
    const uint32_t bits = r.peek32(avail);
    const uint32_t entry = ac_runs[bits >> (32 - kRunBits)];
    if (const uint32_t length = entry >> 8; length != 0 && length <= avail) {
      r.consume(length);
      const uint32_t run = (entry >> 4) & 0x0F;
      if ((entry & 0x0F) == 0) {
        if (run != 15) break;  // end of block
        k += 16;
        continue;
      }
      k += run;
      if (k > 63) return kInvalid;
      k += 1;
      continue;
    }
    const int rs = fast_symbol(ac, ac_look, r);
    if (rs < 0) return rs;
    const auto run = static_cast<uint32_t>(rs) >> 4;
    const auto size = static_cast<uint32_t>(rs) & 0x0F;
    if (size == 0) {
      if (run != 15) break;  // end of block
      k += 16;
      continue;
    }
    if (size > 10) return kInvalid;
    k += run;
    if (k > 63) return kInvalid;
    if (const int coefficient = fast_bits(r, size); coefficient < 0) return coefficient;
    k += 1;
  }
  if (k > 64) return kInvalid;
  return 0;
}

// What a walk of the first scan needs: its layout, and lookups of its tables.
struct PreparedScan : ScanLayout {
  std::array<HuffmanLookup, 4> dc_look{}, ac_look{};
  std::array<AcRunLookup, 4> ac_runs{};

  // One MCU's blocks, each component's DC prediction (in plan order) moved on by the blocks'
  // differences; false with the fault when the data does not decode.
  std::expected<void, EntropyFault> decode_mcu(FastReader& reader, int64_t* dc) const {
    for (size_t c = 0; c < plan.size(); ++c) {
      const Planned& p = plan[c];
      for (uint32_t b = 0; b < p.blocks; ++b) {
        int32_t diff = 0;
        const int st = fast_block(*dc_tables[p.dc], dc_look[p.dc], *ac_tables[p.ac], ac_look[p.ac], ac_runs[p.ac], reader,
                                  diff);
        if (st != 0) return std::unexpected(st == kOutOfData ? EntropyFault::OutOfData : EntropyFault::Invalid);
        dc[c] += diff;
      }
    }
    return {};
  }
};

std::optional<PreparedScan> prepare_scan(Bytes bytes) {
  const auto header = collect_header_segments(bytes, 0);
  if (!header) return std::nullopt;
  PreparedScan prepared;
  auto& dc_tables = prepared.dc_tables;
  auto& ac_tables = prepared.ac_tables;
  std::optional<FrameHeader> frame;
  std::optional<ScanHeader> scan;
  uint64_t restart_interval = 0;
  for (const JpegSegment& seg : header->segments) {
    const Bytes payload = bytes.subspan(seg.start + 4, seg.end - (seg.start + 4));
    switch (seg.marker) {
      case 0xC4: {
        uint64_t at = 0;
        while (at < payload.size()) {
          auto t = parse_dht_table(payload, at);
          if (!t) return std::nullopt;
          (t->table_class == 0 ? dc_tables : ac_tables)[t->id] = std::move(t->table);
        }
        break;
      }
      case 0xDA: scan = parse_scan_header(payload); break;
      case 0xDB: {
        // Each table: precision and id, then 64 steps of 8 or 16 bits, the DC step first.
        uint64_t at = 0;
        while (at < payload.size()) {
          const uint8_t pq = payload[at] >> 4;
          const uint8_t tq = payload[at] & 0x0F;
          const uint64_t size = pq == 0 ? 64 : 128;
          if (pq > 1 || tq > 3 || payload.size() - at - 1 < size) break;
          for (uint64_t k = 0; k < 64; ++k) {
            prepared.quant[tq][k] = pq == 0 ? payload[at + 1 + k] : be16(payload, at + 1 + 2 * k);
          }
          prepared.quant_defined[tq] = true;
          at += 1 + size;
        }
        break;
      }
      case 0xDD: restart_interval = payload.size() < 2 ? 0 : be16(payload, 0); break;
      case 0xC0:
      case 0xC1: frame = parse_frame_header(seg.marker, payload); break;
      default:
        if (is_jpeg_frame_marker(seg.marker)) return std::nullopt;  // progressive, lossless, arithmetic ...
        break;
    }
  }
  if (!frame || !scan || frame->height == 0 || frame->precision != 8 || scan->spectral_start != 0 ||
      scan->spectral_end != 63 || scan->successive_approximation != 0 ||
      uint64_t{frame->width} * frame->height > kMaxDecodedPixels) {
    return std::nullopt;
  }
  uint32_t h_max = 1, v_max = 1;
  for (const FrameComponent& c : frame->components) {
    h_max = std::max<uint32_t>(h_max, c.h);
    v_max = std::max<uint32_t>(v_max, c.v);
  }
  uint32_t blocks = 0;
  const bool single = scan->components.size() == 1;
  const FrameComponent* single_component = nullptr;
  for (const ScanComponent& sc : scan->components) {
    const auto fc = std::find_if(frame->components.begin(), frame->components.end(),
                                 [&](const FrameComponent& c) { return c.id == sc.id; });
    if (fc == frame->components.end() || !dc_tables[sc.dc_table] || !ac_tables[sc.ac_table]) return std::nullopt;
    const uint32_t n = single ? 1u : uint32_t{fc->h} * fc->v;
    blocks += n;
    prepared.plan.push_back(PreparedScan::Planned{sc.dc_table, sc.ac_table, n, fc->quant_table});
    single_component = &*fc;
  }
  if (blocks > kMaxBlocksPerMcu) return std::nullopt;
  for (size_t i = 0; i < 4; ++i) {
    if (dc_tables[i]) prepared.dc_look[i] = make_lookup(*dc_tables[i]);
    if (ac_tables[i]) {
      prepared.ac_look[i] = make_lookup(*ac_tables[i]);
      prepared.ac_runs[i] = make_run_lookup(*ac_tables[i]);
    }
  }

  ScanWalk& walk = prepared.geometry;
  const uint64_t w = frame->width, h = frame->height;
  if (single) {
    const FrameComponent& c = *single_component;
    walk.mcus_per_row = ceil_div(ceil_div(w * c.h, h_max), 8);
    walk.mcu_rows = ceil_div(ceil_div(h * c.v, v_max), 8);
    walk.mcu_width = 8 * h_max / c.h;
    walk.mcu_height = 8 * v_max / c.v;
  } else {
    walk.mcus_per_row = ceil_div(w, 8 * h_max);
    walk.mcu_rows = ceil_div(h, 8 * v_max);
    walk.mcu_width = 8 * h_max;
    walk.mcu_height = 8 * v_max;
  }
  walk.mcus_total = walk.mcus_per_row * walk.mcu_rows;
  prepared.restart_interval = restart_interval;
  prepared.scan_data_start = header->scan_data_start;
  prepared.covers_frame = scan->components.size() == frame->components.size();
  return prepared;
}

// The entropy-coded segments of the first scan: its data split at its restart markers, each
// with the number of the interval it holds (a lost marker leaves its interval without a
// segment), and the marker that ends the data. Without restart markers the data ends at the
// first marker. With them, a marker that is no restart marker ends it only when no restart
// marker follows before the EOI: bytes written over an interval may hold anything, and the
// intervals after them are still the scan's.
struct ScanPiece {
  uint64_t begin;
  uint64_t interval;
  uint8_t marker = 8;  // the restart marker's number before it (8: the scan's first piece)
};
struct ScanPieces {
  std::vector<ScanPiece> pieces;
  uint64_t end = 0;  // the marker that ends the data, or the end of the bytes
};
Result<ScanPieces> split_scan(Bytes bytes, const PreparedScan& prepared, const CancelFlag& cancel) {
  const uint64_t n = bytes.size();
  ScanPieces out;
  out.pieces.push_back({prepared.scan_data_start, 0});
  out.end = n;
  std::optional<uint64_t> stray;  // a marker after the last restart marker that is none
  uint64_t p = prepared.scan_data_start;
  uint32_t steps = 0;
  while (p + 1 < n) {
    if (++steps % 65536 == 0) {
      VL_TRY_STATUS(check_cancelled(cancel));
    }
    const void* hit = std::memchr(bytes.data() + p, 0xFF, n - p - 1);
    if (!hit) break;
    const auto at = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - bytes.data());
    const uint8_t next = bytes[at + 1];
    if (next == 0x00 || next == 0xFF) {
      p = at + 1 + (next == 0x00 ? 1 : 0);
      continue;
    }
    if (next < 0xD0 || next > 0xD7) {
      if (prepared.restart_interval == 0 || next == 0xD9) {
        out.end = stray.value_or(at);
        return out;
      }
      if (!stray) stray = at;
      p = at + 2;
      continue;
    }
    // The marker after interval i is RSTi mod 8; markers that were lost leave intervals out.
    stray.reset();
    const uint64_t last = out.pieces.back().interval;
    const uint64_t skipped = (static_cast<uint64_t>(next - 0xD0) + 8 - last % 8) % 8;
    out.pieces.push_back({at + 2, last + 1 + skipped, static_cast<uint8_t>(next - 0xD0)});
    p = at + 2;
  }
  out.end = stray.value_or(n);
  return out;
}

// A marker's number tells its interval only modulo 8: after bytes that lost more than seven
// intervals, or a restart marker that junk written over the data happens to hold, counting
// on from the marker before them places every later interval wrongly. When the last piece
// decodes whole as the scan's last interval (the data was not cut short), the pieces before
// it that decode whole and whose markers agree are the ones before that: those after the
// last damaged piece are numbered back from the end, if that leaves them after the pieces
// numbered from the start.
void number_from_the_end(Bytes bytes, const PreparedScan& prepared, uint64_t scan_end, std::vector<ScanPiece>& pieces) {
  const uint64_t total = prepared.geometry.mcus_total;
  const uint64_t interval = prepared.restart_interval;
  if (interval == 0 || pieces.size() < 2) return;
  const uint64_t intervals = (total + interval - 1) / interval;
  if (pieces.back().interval == intervals - 1) return;
  // Whether piece i decodes whole as interval n, to its end.
  const auto whole = [&](size_t i, uint64_t n) {
    const uint64_t end = i + 1 < pieces.size() ? pieces[i + 1].begin - 2 : scan_end;
    FastReader reader(bytes.first(static_cast<size_t>(end)), pieces[i].begin);
    std::array<int64_t, 4> dc{};
    for (uint64_t m = n * interval; m < std::min(total, (n + 1) * interval); ++m)
      if (!prepared.decode_mcu(reader, dc.data())) return false;
    const EntropyBitReader stood = reader.original();
    return end <= stood.pos - stood.bit_count / 8 + 1;
  };
  size_t first = pieces.size() - 1;  // the first piece numbered from the end, and its number
  uint64_t number = intervals - 1;
  if (pieces[first].marker != (number - 1) % 8 || !whole(first, number)) return;
  // Back to the damage: a piece that does not decode whole may hold lost intervals, and the
  // markers before it agree with the count by chance when a multiple of eight were lost.
  while (first > 1 && number > 1 && pieces[first - 1].marker == (number - 2) % 8 && whole(first - 1, number - 1)) {
    --first;
    --number;
  }
  if (first == 1 || number == 1) return;  // no damage met: nothing to number anew
  // The last piece before the damage that decodes whole where it was counted to must lie
  // before them; the damaged pieces between keep no number past the first of them.
  size_t sound = first - 1;
  while (sound > 0 && !(pieces[sound].interval < number && whole(sound, pieces[sound].interval))) --sound;
  if (pieces[sound].interval >= number) return;
  for (size_t i = sound + 1; i < first; ++i) pieces[i].interval = std::min(pieces[i].interval, number - 1);
  for (size_t i = first; i < pieces.size(); ++i) pieces[i].interval = number + (i - first);
}

}  // namespace

Result<std::optional<ScanWalk>> walk_jpeg_scan(Bytes bytes, const CancelFlag& cancel) {
  constexpr std::optional<ScanWalk> kNotWalkable;
  const auto prepared = prepare_scan(bytes);
  if (!prepared) return kNotWalkable;
  const uint64_t restart_interval = prepared->restart_interval;
  ScanWalk walk = prepared->geometry;

  FastReader reader(bytes, prepared->scan_data_start);
  std::array<int64_t, 4> dc{};
  uint8_t counter = 0;
  for (uint64_t i = 0; i < walk.mcus_total; ++i) {
    if (++counter == 0) {
      VL_TRY_STATUS(check_cancelled(cancel));
    }
    walk.mcus_done = i;
    if (restart_interval != 0 && i != 0 && i % restart_interval == 0) {
      EntropyBitReader at = reader.original();
      if (!read_restart_marker(at)) {
        walk.outcome = ScanWalkOutcome::RestartMarkerMissing;
        return std::optional<ScanWalk>(walk);
      }
      reader = FastReader(bytes, at.pos);
    }
    if (auto ok = prepared->decode_mcu(reader, dc.data()); !ok) {
      walk.outcome = ok.error() == EntropyFault::OutOfData ? ScanWalkOutcome::DataEnded : ScanWalkOutcome::BadEntropyData;
      return std::optional<ScanWalk>(walk);
    }
  }
  walk.mcus_done = walk.mcus_total;
  walk.outcome = ScanWalkOutcome::Complete;
  const EntropyBitReader end = reader.original();
  const uint64_t unconsumed = end.pos - end.bit_count / 8;
  const auto marker = next_jpeg_marker_in_scan(bytes, unconsumed);
  walk.trailing_bytes = (marker ? *marker : bytes.size()) - unconsumed;
  return std::optional<ScanWalk>(walk);
}

Result<std::optional<ScanDamage>> find_scan_damage(Bytes bytes, const CancelFlag& cancel, bool eoi_after) {
  const auto prepared = prepare_scan(bytes);
  if (!prepared || !prepared->covers_frame) return std::optional<ScanDamage>{};
  ScanDamage damage;
  damage.geometry = prepared->geometry;
  const uint64_t total = damage.geometry.mcus_total;
  const uint64_t interval = prepared->restart_interval == 0 ? total : prepared->restart_interval;
  const uint64_t n = bytes.size();

  VL_TRY(ScanPieces split, split_scan(bytes, *prepared, cancel));
  const uint64_t scan_end = split.end;
  number_from_the_end(bytes, *prepared, scan_end, split.pieces);
  const std::vector<ScanPiece>& pieces = split.pieces;

  // Where a walk stood before an MCU: the reader's present buffer and the bits left in it, and
  // the DC predictions.
  struct Mark {
    uint64_t mcu = 0;
    FastReader::Cut at;
    std::array<int64_t, 4> dc{};
    bool wide = false;  // a DC value so far past what a 16-bit coefficient holds
  };
  const auto mark = [](uint64_t mcu, const FastReader& r, const std::array<int64_t, 4>& dc, bool wide) {
    return Mark{mcu, r.cut(), dc, wide};
  };
  const bool restarts = prepared->restart_interval != 0;
  const uint64_t per_row = std::max<uint64_t>(1, damage.geometry.mcus_per_row);
  std::optional<Mark> cut;  // without restart markers: where the kept data ends
  uint64_t first_wide_interval = UINT64_MAX;

  std::vector<bool> bad_interval(static_cast<size_t>((total + interval - 1) / interval), true);
  for (size_t i = 0; i < pieces.size(); ++i) {
    VL_TRY_STATUS(check_cancelled(cancel));
    const ScanPiece& piece = pieces[i];
    if (piece.interval >= bad_interval.size()) continue;
    const uint64_t first = piece.interval * interval;
    const uint64_t count = std::min(interval, total - first);
    const uint64_t end = i + 1 < pieces.size() ? pieces[i + 1].begin - 2 : scan_end;
    FastReader reader(bytes.first(static_cast<size_t>(end)), piece.begin);
    std::array<int64_t, 4> dc{};
    bool wide = false;
    Mark row;
    bool ok = true;
    uint64_t done = 0;
    for (; done < count; ++done) {
      if (!restarts && done % per_row == 0) {
        row = mark(done, reader, dc, wide);
        if ((done / per_row) % 64 == 63) VL_TRY_STATUS(check_cancelled(cancel));
      }
      if (!prepared->decode_mcu(reader, dc.data())) {
        ok = false;
        break;
      }
      for (size_t c = 0; c < prepared->plan.size(); ++c) wide = wide || dc[c] > 32767 || dc[c] < -32767;
    }
    if (wide) first_wide_interval = std::min(first_wide_interval, piece.interval);
    if (!restarts) cut = ok ? mark(done, reader, dc, wide) : row;
    // Data left over means the symbols went astray: a flipped bit that still decodes.
    const EntropyBitReader stood = reader.original();
    const uint64_t used = stood.pos - stood.bit_count / 8;
    if (ok && end > used + 1) {
      if (prepared->restart_interval != 0) {
        ok = false;
      } else {
        damage.unlocated = true;
      }
    }
    // An interval's DC values start from zero: one that runs past what a coefficient holds
    // decoded from bits that are not its own.
    if (restarts && wide) ok = false;
    if (ok) {
      bad_interval[static_cast<size_t>(piece.interval)] = false;
      if (restarts) damage.kept_intervals.push_back({piece.interval, piece.begin, end});
    } else if (prepared->restart_interval == 0) {
      damage.first_bad_mcu = first + done;
    }
  }
  if (prepared->restart_interval == 0) {
    if (bad_interval[0]) {
      // One interval: everything from the MCU row the damage lies in is lost.
      const uint64_t from = damage.first_bad_mcu.value_or(0) / per_row * per_row;
      if (from < total) damage.bad.push_back({from, total});
    }
  } else {
    for (size_t i = 0; i < bad_interval.size(); ++i) {
      if (!bad_interval[i]) continue;
      const uint64_t from = i * interval;
      const uint64_t to = std::min(total, from + interval);
      if (!damage.bad.empty() && damage.bad.back().second == from) {
        damage.bad.back().second = to;
      } else {
        damage.bad.push_back({from, to});
      }
    }
  }

  // The sound prefix: the data as it stands up to the first MCU of the one range lost to the
  // end (or, when the damage is not located, up to the end of the last MCU).
  const bool to_end = damage.bad.size() == 1 && damage.bad[0].second == total;
  const bool ends_with_eoi =
      (scan_end + 1 < n && bytes[scan_end] == 0xFF && bytes[scan_end + 1] == 0xD9) || (eoi_after && scan_end == n);
  if (!ends_with_eoi || !(to_end || damage.unlocated)) return std::optional<ScanDamage>{std::move(damage)};
  if (!restarts && cut && !cut->wide && (damage.unlocated || cut->mcu == damage.bad[0].first)) {
    ScanDamage::SoundPrefix prefix;
    prefix.mcu = cut->mcu;
    prefix.end = cut->at.end;
    prefix.bits = cut->at.bits;
    prefix.byte = cut->at.byte;
    const bool sound = cut->at.sound;
    for (size_t c = 0; c < prepared->plan.size(); ++c) prefix.dc[c] = static_cast<int32_t>(cut->dc[c]);
    if (sound && prefix.end <= scan_end) damage.sound_prefix = prefix;
  } else if (restarts && to_end && first_wide_interval >= damage.bad[0].first / interval) {
    // Whole intervals are lost: the kept data ends before the marker that opens the first.
    const uint64_t k = damage.bad[0].first / interval;
    ScanDamage::SoundPrefix prefix;
    prefix.mcu = damage.bad[0].first;
    prefix.end = k == 0 ? prepared->scan_data_start : k < pieces.size() ? pieces[static_cast<size_t>(k)].begin - 2 : scan_end;
    damage.sound_prefix = prefix;
  }
  return std::optional<ScanDamage>{std::move(damage)};
}

std::optional<ScanLayout> read_scan_layout(Bytes bytes) {
  auto prepared = prepare_scan(bytes);
  if (!prepared) return std::nullopt;
  return std::optional<ScanLayout>{std::move(static_cast<ScanLayout&>(*prepared))};
}

Result<std::optional<uint64_t>> first_scan_end(Bytes bytes, const CancelFlag& cancel) {
  const auto prepared = prepare_scan(bytes);
  if (!prepared || !prepared->covers_frame) return std::optional<uint64_t>{};
  VL_TRY(const ScanPieces split, split_scan(bytes, *prepared, cancel));
  return std::optional<uint64_t>{split.end};
}

}  // namespace vl::formats
