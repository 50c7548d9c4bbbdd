/*
 * Decodes single-component JPEGs of 12-bit sequential DCT or 2 to 16-bit lossless coding into
 * 16-bit grey samples, optionally shrunk by 2, 4 or 8. read_stream gathers the headers and tables
 * and refuses what the decoders can't handle, so decode_dct and decode_lossless can dereference
 * their tables unchecked. Output.start must size the image before either decoder runs. Both
 * decoders average source samples into the output and advance image.rows as output rows are
 * finished. When the entropy-coded data is damaged they also set image.damage, from which
 * decode_high_precision_grey decides whether a partial image is worth returning.
 */
#include "formats/jpeg/high_precision.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_scan.h"

namespace vl::formats {

namespace {

constexpr uint8_t kSof0 = 0xC0, kSof1 = 0xC1, kSof3 = 0xC3;
constexpr uint8_t kDctPrecision = 12;
// Rows between two looks at the cancel flag.
constexpr uint32_t kCancelRows = 64;

// The natural position of each coefficient in the order the stream stores them.
constexpr std::array<uint8_t, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

DomainError bad(std::string text) { return DomainError(ErrorKind::InvalidData, std::move(text)); }

// A difference of `size` bits as the stream stores it.
int32_t extend(uint32_t bits, uint32_t size) {
  // A size of 0 carries no bits and means no difference; it must return early because the shift
  // below would be by -1.
  if (size == 0) return 0;
  const auto v = static_cast<int32_t>(bits);
  // Values with a leading 0 bit stand for negative numbers. With size 3, bits 101 give 5, while
  // 010 is 2, below 4, and gives 2 - 8 + 1 = -5.
  return v < (int32_t{1} << (size - 1)) ? v - (int32_t{1} << size) + 1 : v;
}

std::string fault_text(EntropyFault fault) {
  return fault == EntropyFault::OutOfData ? "entropy-coded data ended early" : "invalid entropy-coded data";
}

struct Stream {
  FrameHeader frame;
  ScanHeader scan;
  // An empty slot is a table the stream has not defined; a later definition with the same id
  // replaces the earlier one.
  std::array<std::optional<HuffmanDecodeTable>, 4> dc, ac;
  std::array<std::optional<std::array<uint16_t, 64>>, 4> quant;  // natural order
  // Counted in blocks for DCT and in samples for lossless; 0 means no restart markers are
  // expected.
  uint64_t restart_interval = 0;
  uint64_t data_start = 0;
};

// The first frame header's marker and payload, walking the header segments.
std::optional<std::pair<uint8_t, Bytes>> first_frame(Bytes bytes, const JpegHeaderSegments& header) {
  for (const JpegSegment& seg : header.segments) {
    if (is_jpeg_frame_marker(seg.marker)) return std::pair(seg.marker, bytes.subspan(seg.start + 4, seg.end - seg.start - 4));
  }
  return std::nullopt;
}

// Sequential DCT frames pass at 12 bits only, so ordinary 8-bit greyscale JPEGs are refused here.
bool supported_frame(uint8_t marker, const FrameHeader& f) {
  if (f.components.size() != 1) return false;
  if (marker == kSof3) return f.precision >= 2 && f.precision <= 16;
  return (marker == kSof0 || marker == kSof1) && f.precision == kDctPrecision;
}

Result<Stream> read_stream(Bytes bytes) {
  const auto header = collect_header_segments(bytes, 0);
  if (!header) return fail(bad("damaged or incomplete header"));
  Stream s;
  bool framed = false, scanned = false;
  for (const JpegSegment& seg : header->segments) {
    const Bytes payload = bytes.subspan(seg.start + 4, seg.end - seg.start - 4);
    if (seg.marker == 0xC4) {
      // One DHT segment may hold several tables. The loop has no step of its own and relies on
      // parse_dht_table to move `at` past each one.
      for (uint64_t at = 0; at < payload.size();) {
        auto t = parse_dht_table(payload, at);
        if (!t) return fail(bad("damaged Huffman table"));
        (t->table_class == 0 ? s.dc : s.ac)[t->id] = std::move(t->table);
      }
    } else if (seg.marker == 0xDB) {
      for (uint64_t at = 0; at < payload.size();) {
        const uint8_t pq = payload[at] >> 4, tq = payload[at] & 0x0F;
        const uint64_t bytes_per_value = pq == 0 ? 1 : 2;
        // The remaining size is tested before the values are read. A table takes 65 bytes with
        // 8-bit values and 129 with 16-bit ones, including the byte that holds pq and tq.
        if (pq > 1 || tq > 3 || payload.size() - at - 1 < 64 * bytes_per_value)
          return fail(bad("damaged quantisation table"));
        std::array<uint16_t, 64> table{};
        for (uint64_t k = 0; k < 64; ++k) {
          const uint64_t v = at + 1 + k * bytes_per_value;
          // Values arrive in zigzag order and are stored by natural position, matching how
          // decode_dct looks them up: the value at k = 2 goes to index 8, the start of the second
          // row.
          table[kZigzag[k]] = pq == 0 ? payload[v] : be16(payload, v);
        }
        s.quant[tq] = table;
        at += 1 + 64 * bytes_per_value;
      }
    } else if (seg.marker == 0xDD) {
      if (payload.size() < 2) return fail(bad("damaged restart interval"));
      s.restart_interval = be16(payload, 0);
    } else if (is_jpeg_frame_marker(seg.marker)) {
      if (framed) return fail(bad("more than one frame header"));
      auto f = parse_frame_header(seg.marker, payload);
      if (!f || !supported_frame(seg.marker, *f)) return fail(bad("not a greyscale high-precision frame"));
      s.frame = std::move(*f);
      framed = true;
    } else if (seg.marker == 0xDA) {
      auto sc = parse_scan_header(payload);
      if (!sc) return fail(bad("damaged scan header"));
      s.scan = std::move(*sc);
      scanned = true;
    }
  }
  // The checks that tie the scan, frame and tables together wait until all segments are read,
  // since tables may come before or after the frame header.
  if (!framed || !scanned) return fail(bad("no frame header before the scan"));
  const FrameHeader& f = s.frame;
  if (f.height == 0) return fail(bad("image height given after the scan"));
  // The product is taken in 64 bits so that it can't wrap, and the limit is applied before
  // Output.start allocates the samples.
  if (uint64_t{f.width} * f.height > kMaxDecodedPixels) return fail(bad("image size not accepted"));
  if (s.scan.components.size() != 1 || s.scan.components[0].id != f.components[0].id)
    return fail(bad("the scan does not name the frame's component"));
  const bool lossless = f.marker == kSof3;
  const ScanComponent& c = s.scan.components[0];
  const uint8_t ah = s.scan.successive_approximation >> 4, al = s.scan.successive_approximation & 0x0F;
  if (lossless) {
    // In a lossless scan the spectral start is the predictor number and the low nibble is the
    // point transform. Keeping al below the precision keeps the shift for the initial prediction
    // in decode_lossless from going negative.
    if (s.scan.spectral_start < 1 || s.scan.spectral_start > 7 || ah != 0 || al >= f.precision)
      return fail(bad("unsupported lossless scan parameters"));
    if (!s.dc[c.dc_table]) return fail(bad("the scan uses an undefined Huffman table"));
  } else {
    // A sequential scan must carry the whole block, coefficients 0 to 63, in one pass;
    // progressive-style partial scans are refused.
    if (s.scan.spectral_start != 0 || s.scan.spectral_end != 63 || s.scan.successive_approximation != 0)
      return fail(bad("unsupported scan parameters"));
    if (!s.dc[c.dc_table] || !s.ac[c.ac_table]) return fail(bad("the scan uses an undefined Huffman table"));
    if (!s.quant[f.components[0].quant_table]) return fail(bad("the frame uses an undefined quantisation table"));
  }
  s.data_start = header->scan_data_start;
  return s;
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The output: sums of the source samples per output sample of the row band being decoded.
struct Output {
  HighPrecisionGrey image;
  uint32_t scale = 1;

  void start(const Stream& s, uint32_t scale_) {
    scale = scale_;
    image.full_width = s.frame.width;
    image.full_height = s.frame.height;
    // Rounds up so that leftover source columns get an output sample of their own: a width of 10
    // at scale 4 gives 3.
    image.width = static_cast<uint32_t>(ceil_div(s.frame.width, scale));
    image.height = static_cast<uint32_t>(ceil_div(s.frame.height, scale));
    image.precision = s.frame.precision;
    image.lossless = s.frame.marker == kSof3;
    // Samples start at 0, so rows that damage keeps from being decoded stay black.
    image.samples.assign(uint64_t{image.width} * image.height, 0);
  }
  // How many source samples output sample (ox, oy) stands for.
  uint32_t count(uint32_t ox, uint32_t oy) const {
    // Samples at the right and bottom edges cover fewer source samples. For a width of 10 at scale
    // 4, ox = 2 covers min(4, 10 - 8) = 2 columns. The caller must keep ox and oy inside the
    // output or the subtraction wraps.
    const uint32_t cw = std::min(scale, image.full_width - ox * scale);
    const uint32_t ch = std::min(scale, image.full_height - oy * scale);
    return cw * ch;
  }
};

// ---- Sequential DCT ---------------------------------------------------------------------

struct Idct {
  // Holds the scaled cosines, computed once per decode. The frequency-0 entries are sqrt(2)/4, so
  // a DC coefficient passing through both directions is multiplied by 1/8.
  std::array<std::array<double, 8>, 8> basis{};  // [frequency][position]
  Idct() {
    for (size_t u = 0; u < 8; ++u) {
      const double cu = u == 0 ? std::numbers::sqrt2 / 2 : 1.0;
      for (size_t x = 0; x < 8; ++x)
        basis[u][x] = cu / 2 * std::cos(double((2 * x + 1) * u) * std::numbers::pi / 16);
    }
  }
  // Samples of one block, level-shifted and clamped to the precision.
  void run(const std::array<double, 64>& coef, std::array<uint16_t, 64>& out, uint32_t precision) const {
    // The transform is done as two one-dimensional passes, along the rows and then down the
    // columns, which takes 1024 multiplications per block instead of 4096.
    std::array<double, 64> rows{};
    for (size_t v = 0; v < 8; ++v)
      for (size_t x = 0; x < 8; ++x) {
        double sum = 0;
        for (size_t u = 0; u < 8; ++u) sum += basis[u][x] * coef[v * 8 + u];
        rows[v * 8 + x] = sum;
      }
    // For 12 bits the shift is 2048 and the top 4095: coefficients describe samples centred on
    // zero, and the clamp catches quantisation overshoot at either end before the narrowing cast.
    const double shift = double(1u << (precision - 1)), top = double((1u << precision) - 1);
    for (size_t y = 0; y < 8; ++y)
      for (size_t x = 0; x < 8; ++x) {
        double sum = 0;
        for (size_t v = 0; v < 8; ++v) sum += basis[v][y] * rows[v * 8 + x];
        out[y * 8 + x] = static_cast<uint16_t>(std::clamp(std::round(sum + shift), 0.0, top));
      }
  }
};

Status decode_dct(const Stream& s, Bytes bytes, Output& out, const CancelFlag& cancel) {
  const FrameHeader& f = s.frame;
  const ScanComponent& c = s.scan.components[0];
  const HuffmanDecodeTable& dc = *s.dc[c.dc_table];
  const HuffmanDecodeTable& ac = *s.ac[c.ac_table];
  const std::array<uint16_t, 64>& q = *s.quant[f.components[0].quant_table];
  const uint32_t bw = static_cast<uint32_t>(ceil_div(f.width, 8)), bh = static_cast<uint32_t>(ceil_div(f.height, 8));
  // Allowed scales divide 8, so a block always yields a whole number of output samples per side:
  // 8, 4, 2 or 1.
  const uint32_t scale = out.scale, per_block = 8 / scale;
  const Idct idct;
  EntropyBitReader reader{bytes, s.data_start};
  // Wide enough for the sum of every difference a hostile stream can hold.
  int64_t predictor = 0;
  uint64_t block_index = 0;
  std::array<double, 64> coef{};
  std::array<uint16_t, 64> px{};
  const double top = double((1u << f.precision) - 1), shift = double(1u << (f.precision - 1));
  for (uint32_t by = 0; by < bh; ++by) {
    // A block row is 8 sample rows, so this looks at the flag every 8 block rows, or 64 sample
    // rows.
    if (by % (kCancelRows / 8) == 0 && cancel.is_cancelled()) return fail(ErrorKind::CancelledByUser, "cancelled");
    for (uint32_t bx = 0; bx < bw; ++bx, ++block_index) {
      // Notes the damage in the image as well as failing, so that the caller can tell it from a
      // cancellation and keep the rows already finished.
      const auto fault = [&](std::string text) {
        out.image.damage = fmt::format("{} at block {}", text, block_index);
        return Status(std::unexpected(bad(*out.image.damage)));
      };
      // With a single component each block is its own coding unit, so the interval counts blocks.
      // The DC predictor starts again from 0 after each marker, as differences don't reach across
      // it.
      if (s.restart_interval > 0 && block_index > 0 && block_index % s.restart_interval == 0) {
        if (!read_restart_marker(reader)) return fault("restart marker missing");
        predictor = 0;
      }
      coef.fill(0);
      auto category = decode_huffman_symbol(dc, reader);
      if (!category) return fault(fault_text(category.error()));
      if (*category > 15) return fault("invalid entropy-coded data");
      auto bits = read_bits(reader, *category);
      if (!bits) return fault(fault_text(bits.error()));
      predictor += extend(*bits, *category);
      coef[0] = double(predictor) * q[0];
      // The AC symbols are read even at scale 8, where their values go unused, because the next
      // block starts only after them.
      for (uint32_t k = 1; k < 64;) {
        auto rs = decode_huffman_symbol(ac, reader);
        if (!rs) return fault(fault_text(rs.error()));
        const uint32_t run = *rs >> 4, size = *rs & 0x0F;
        // A size of 0 with run 15 skips 16 zero coefficients; with another run it ends the block,
        // leaving the rest at zero.
        if (size == 0) {
          if (run != 15) break;  // end of block
          k += 16;
          continue;
        }
        // The run skips zeros before the value. From k = 1, symbol 0x23 moves to k = 3 and reads 3
        // bits for natural position kZigzag[3] = 16. The bound must be tested after the skip and
        // before kZigzag is indexed.
        k += run;
        if (k > 63 || size > 14) return fault("invalid entropy-coded data");
        auto v = read_bits(reader, size);
        if (!v) return fault(fault_text(v.error()));
        coef[kZigzag[k]] = double(extend(*v, size)) * q[kZigzag[k]];
        ++k;
      }
      // The block's samples, or at 1/8 its mean, which the DC coefficient gives alone.
      if (scale == 8) {
        // Agrees with the full transform, where DC alone contributes coef[0] / 8 to each sample.
        // With a predictor of 10 and a quantiser of 16, the mean is 160 / 8 + 2048 = 2068.
        const double mean = std::clamp(std::round(coef[0] / 8 + shift), 0.0, top);
        out.image.samples[uint64_t{by} * out.image.width + bx] = static_cast<uint16_t>(mean);
        continue;
      }
      idct.run(coef, px, f.precision);
      for (uint32_t oy = 0; oy < per_block; ++oy) {
        const uint32_t gy = by * per_block + oy;
        if (gy >= out.image.height) break;
        for (uint32_t ox = 0; ox < per_block; ++ox) {
          const uint32_t gx = bx * per_block + ox;
          if (gx >= out.image.width) break;
          uint64_t sum = 0;
          for (uint32_t y = 0; y < scale; ++y)
            for (uint32_t x = 0; x < scale; ++x) {
              const uint32_t sy = gy * scale + y, sx = gx * scale + x;
              // Blocks at the edges carry padding beyond the frame. It is left out of the sum, and
              // out.count leaves it out of the divisor, so it doesn't shift the average.
              if (sy < f.height && sx < f.width) sum += px[(oy * scale + y) * 8 + ox * scale + x];
            }
          out.image.samples[uint64_t{gy} * out.image.width + gx] = static_cast<uint16_t>(sum / out.count(gx, gy));
        }
      }
    }
    // Advances only after a whole row of blocks, so a row broken by damage is not counted, though
    // some of its samples may have been written. The min trims the padding rows of the last block
    // row.
    out.image.rows = std::min(out.image.height, (by + 1) * per_block);
  }
  return {};
}

// ---- Lossless -----------------------------------------------------------------------------

Status decode_lossless(const Stream& s, Bytes bytes, Output& out, const CancelFlag& cancel) {
  const FrameHeader& f = s.frame;
  const HuffmanDecodeTable& table = *s.dc[s.scan.components[0].dc_table];
  const uint32_t w = f.width, h = f.height, scale = out.scale;
  const uint32_t predictor = s.scan.spectral_start;
  const uint32_t pt = s.scan.successive_approximation & 0x0F;
  const uint32_t top = (1u << f.precision) - 1, stored_top = top >> pt;
  // The first prediction is half the range of the stored values: 2048 for 12 bits without a point
  // transform, 8192 for 16 bits with a transform of 2.
  const int32_t initial = int32_t{1} << (f.precision - pt - 1);
  std::vector<int32_t> above(w, 0), row(w, 0);
  // Sums source samples per output column over up to `scale` rows; 64 bits leave ample room for
  // the totals.
  std::vector<uint64_t> band(out.image.width, 0);
  EntropyBitReader reader{bytes, s.data_start};
  uint64_t index = 0;
  bool first_line = true;  // the image's first line, or the first after a restart
  for (uint32_t y = 0; y < h; ++y) {
    if (y % kCancelRows == 0 && cancel.is_cancelled()) return fail(ErrorKind::CancelledByUser, "cancelled");
    for (uint32_t x = 0; x < w; ++x, ++index) {
      const auto fault = [&](std::string text) {
        out.image.damage = fmt::format("{} at row {}", text, y);
        return Status(std::unexpected(bad(*out.image.damage)));
      };
      bool restarted = false;
      // After a restart the next sample is predicted from the initial value again, and the rest of
      // that line from the left neighbour, as on the image's first line.
      if (s.restart_interval > 0 && index > 0 && index % s.restart_interval == 0) {
        if (!read_restart_marker(reader)) return fault("restart marker missing");
        restarted = true;
        first_line = true;
      }
      int32_t prediction;
      if (first_line && (x == 0 || restarted)) {
        prediction = initial;
      } else if (first_line) {
        prediction = row[x - 1];
      } else if (x == 0) {
        prediction = above[0];
      } else {
        // Here ra is the left, rb the upper and rc the upper-left neighbour. The differences may
        // be negative, and >> rounds them down: -3 >> 1 is -2.
        const int32_t ra = row[x - 1], rb = above[x], rc = above[x - 1];
        switch (predictor) {
          case 1: prediction = ra; break;
          case 2: prediction = rb; break;
          case 3: prediction = rc; break;
          case 4: prediction = ra + rb - rc; break;
          case 5: prediction = ra + ((rb - rc) >> 1); break;
          case 6: prediction = rb + ((ra - rc) >> 1); break;
          default: prediction = (ra + rb) >> 1; break;
        }
      }
      auto category = decode_huffman_symbol(table, reader);
      if (!category) return fault(fault_text(category.error()));
      if (*category > 16) return fault("invalid entropy-coded data");
      // Category 16 has no extra bits and stands for exactly 32768, so this starting value is kept
      // when the read below is skipped.
      int32_t difference = 32768;
      if (*category < 16) {
        auto bits = read_bits(reader, *category);
        if (!bits) return fault(fault_text(bits.error()));
        difference = extend(*bits, *category);
      }
      // Reconstruction is modulo 65536: 40000 + 32768 = 72768 becomes 7232. The mask also brings
      // negative sums back into range.
      row[x] = (prediction + difference) & 0xFFFF;
    }
    first_line = false;
    for (uint32_t x = 0; x < w; ++x) {
      // The limit applies to the output alone; row keeps the unclamped value, which later
      // predictions must use to stay in step with the encoder. With 12 bits and a point transform
      // of 2, stored_top is 1023 and the largest output 4092.
      const uint32_t value = std::min<uint32_t>(static_cast<uint32_t>(row[x]), stored_top) << pt;
      band[x / scale] += value;
    }
    // Must follow the summing above: the finished line becomes the upper neighbour, and the old
    // one is overwritten by the next line.
    std::swap(above, row);
    // An output row is complete after `scale` lines or at the last line. With height 10 and scale
    // 4 that is after y = 3, 7 and 9, and the last row averages 2 lines.
    if ((y + 1) % scale == 0 || y + 1 == h) {
      const uint32_t oy = y / scale;
      for (uint32_t ox = 0; ox < out.image.width; ++ox) {
        out.image.samples[uint64_t{oy} * out.image.width + ox] = static_cast<uint16_t>(band[ox] / out.count(ox, oy));
      }
      std::fill(band.begin(), band.end(), 0);
      out.image.rows = oy + 1;
    }
  }
  return {};
}

}  // namespace

// Looks at the frame header alone, without checking tables or scan parameters, so a frame reported
// here can still be refused by decode_high_precision_grey.
std::optional<HighPrecisionFrame> high_precision_grey_frame(Bytes bytes) {
  const auto header = collect_header_segments(bytes, 0);
  if (!header) return std::nullopt;
  const auto frame = first_frame(bytes, *header);
  if (!frame) return std::nullopt;
  const auto parsed = parse_frame_header(frame->first, frame->second);
  if (!parsed || !supported_frame(frame->first, *parsed)) return std::nullopt;
  return HighPrecisionFrame{parsed->width, parsed->height, parsed->precision, frame->first == kSof3};
}

Result<HighPrecisionGrey> decode_high_precision_grey(Bytes bytes, uint32_t scale, const CancelFlag& cancel) {
  if (scale != 1 && scale != 2 && scale != 4 && scale != 8) return fail(bad("unsupported scale"));
  VL_TRY(const Stream stream, read_stream(bytes));
  Output out;
  out.start(stream, scale);
  const Status decoded = stream.frame.marker == kSof3 ? decode_lossless(stream, bytes, out, cancel)
                                                      : decode_dct(stream, bytes, out, cancel);
  // Damage after at least one finished row still returns the image, with `damage` set and `rows`
  // telling how much is valid. Cancellation sets no damage, so it is returned as an error however
  // many rows were done.
  if (!decoded && (!out.image.damage || out.image.rows == 0)) return std::unexpected(decoded.error());
  return std::move(out.image);
}

}  // namespace vl::formats
