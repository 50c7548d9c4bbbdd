/*
 * Finds the object streams among a file's scanned spans, decodes each one and splits it into the
 * objects it holds. read_object_stream drives the rest: a stream's dictionary text picks the
 * decoding, decode_stream_filters inflates or copies the raw bytes, apply_predictor undoes PNG row
 * filters, and the number/offset pairs at the front of the result give the slices that tree_facts
 * reads. Damage in one stream becomes an issue text and the scan moves on, while cancellation ends
 * it with an error. One inflate budget and one object cap span the whole call, and reaching either
 * returns what was gathered so far.
 */
#include "formats/pdf/objstm.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "domain/bytes.h"
#include "storage/inflate.h"

namespace vl::formats::pdf {

namespace {

constexpr uint64_t kPollPeriod = 256;

Bytes slice(Bytes data, uint64_t begin, uint64_t end) { return byte_range(data, begin, end); }
uint64_t skip_ws(Bytes data, uint64_t p) { return skip_pdf_whitespace(data, p); }

// "[ /FlateDecode ]" and nothing else in the array.
bool flate_only_array(Bytes dict, uint64_t at) {
  constexpr std::string_view kFlate = "/FlateDecode";
  const uint64_t p = skip_ws(dict, at + 1);
  // The test of `p` against the size comes first so that the unsigned subtraction after it cannot
  // wrap.
  if (p > dict.size() || dict.size() - p < kFlate.size() ||
      as_text(dict.subspan(static_cast<size_t>(p), kFlate.size())) != kFlate) {
    return false;
  }
  const uint64_t close = skip_ws(dict, p + kFlate.size());
  // With "[/FlateDecode /DCTDecode]" the next byte is '/', so the array is refused instead of
  // being half decoded.
  return close < dict.size() && dict[close] == ']';
}

// Picks the neighbour nearest to left + up - upper_left, ties going to left, then up. The sum is
// held in an int because it can run from -255 to 510. With left 10, up 20 and upper_left 15 the
// estimate is 15, the distances are 5, 5 and 0, and 15 is returned.
uint8_t paeth(uint8_t left, uint8_t up, uint8_t upper_left) {
  const int p = left + up - upper_left;
  const int pa = std::abs(p - left);
  const int pb = std::abs(p - up);
  const int pc = std::abs(p - upper_left);
  if (pa <= pb && pa <= pc) return left;
  if (pb <= pc) return up;
  return upper_left;
}

// PNG row filters, one type byte before every row; a short last row is dropped.
DecodedStream undo_png_predictor(DecodedBytes input, uint64_t row_width, uint64_t bytes_per_pixel) {
  const size_t row = static_cast<size_t>(row_width);
  const size_t bpp = static_cast<size_t>(bytes_per_pixel);
  std::vector<uint8_t> out;
  out.reserve(input.bytes.capacity());
  std::vector<uint8_t> previous(row, 0);
  std::vector<uint8_t> current(row, 0);
  const std::vector<uint8_t>& in = input.bytes;
  size_t p = 0;
  // A row needs its type byte and `row` data bytes, hence the strict comparison. `p` moves only by
  // rows that fit, so the subtraction cannot wrap.
  while (in.size() - p > row) {
    const uint8_t type = in[p];
    if (type > 4) return DecodeFailed{"bad_predictor_data"};
    const uint8_t* src = in.data() + p + 1;
    for (size_t i = 0; i < row; ++i) {
      // Neighbours are read from decoded bytes, not from `src`; those before the row's start, or
      // above the first row, count as 0.
      const uint8_t left = i >= bpp ? current[i - bpp] : 0;
      const uint8_t up = previous[i];
      const uint8_t upper_left = i >= bpp ? previous[i - bpp] : 0;
      uint8_t add = 0;
      switch (type) {
        case 1: add = left; break;
        case 2: add = up; break;
        case 3: add = static_cast<uint8_t>((left + up) / 2); break;
        case 4: add = paeth(left, up, upper_left); break;
        default: break;
      }
      // The sum wraps modulo 256, as the filters require: 250 + 10 gives 4.
      current[i] = static_cast<uint8_t>(src[i] + add);
    }
    out.insert(out.end(), current.begin(), current.end());
    // The finished row becomes the one above the next. The stale bytes left in `current` do no
    // harm, since each is overwritten before it is read as a left neighbour.
    std::swap(previous, current);
    p += row + 1;
  }
  return DecodedBytes{std::move(out), input.complete};
}

// Data without a predictor, or with one below 2, passes through unchanged. Values 2 to 9 are
// refused, and all from 10 up are handled alike, because each row's type byte names its own
// filter.
DecodedStream apply_predictor(Bytes dict, DecodedBytes decoded) {
  const auto parms = find_key_value(dict, "/DecodeParms");
  if (!parms) return decoded;
  const Bytes region = slice(dict, *parms, dict.size());
  const auto predictor = read_int_value(region, "/Predictor");
  if (!predictor || *predictor < 2) return decoded;
  if (*predictor < 10) return DecodeFailed{"unsupported_predictor"};
  const auto columns_value = read_int_value(region, "/Columns");
  const uint64_t columns = columns_value && *columns_value >= 2 ? static_cast<uint64_t>(*columns_value) : 1;
  const auto colors_value = read_int_value(region, "/Colors");
  const uint64_t colors = colors_value ? static_cast<uint64_t>(std::clamp<int64_t>(*colors_value, 1, 4)) : 1;
  if (const auto bpc = read_int_value(region, "/BitsPerComponent"); bpc && *bpc != 8) {
    return DecodeFailed{"unsupported_predictor_bpc"};
  }
  // Samples are 8 bits here, so `colors` is also the bytes per pixel. 5 columns of 3 colors give
  // rows of 15 bytes, each stored as 16 with its type byte.
  const uint64_t row_width = sat_mul(columns, colors);
  if (row_width < 1 || row_width > kMaxPredictorRow) return DecodeFailed{"bad_predictor_data"};
  return undo_png_predictor(std::move(decoded), row_width, colors);
}

// Integers of an object stream's header: whitespace, then an optional sign and 1 to 18 digits.
std::optional<int64_t> next_header_integer(Bytes header, uint64_t& p) {
  p = skip_ws(header, p);
  return read_signed_integer(header, p);
}

std::string number_text(uint64_t n) { return std::to_string(n); }

}  // namespace

// 1,000 compressed bytes get the 1,048,576 floor, 10,000 get 2,000,000, and 1,000,000 get the
// 67,108,864 ceiling.
uint64_t stream_output_cap(uint64_t compressed_length) {
  return std::min(std::max(sat_mul(compressed_length, 200), kStreamOutputFloor), kStreamOutputCeiling);
}

DecodedStream decode_stream_filters(Bytes dict, Bytes raw, const CancelFlag& cancel) {
  DecodedBytes decoded;
  const auto filter = find_key_value(dict, "/Filter");
  if (!filter) {
    decoded = DecodedBytes{std::vector<uint8_t>(raw.begin(), raw.end()), true};
  } else {
    const bool array = *filter < dict.size() && dict[*filter] == '[';
    const bool flate = array ? flate_only_array(dict, *filter) : name_value_is(dict, "/Filter", "/FlateDecode");
    if (!flate) return DecodeFailed{"unsupported_filter"};
    auto outcome = storage::inflate_tolerant(raw, true, stream_output_cap(raw.size()), true, cancel);
    if (!outcome) return DecodeCancelled{outcome.error()};
    if (outcome->limit_hit) return DecodeFailed{"inflate_limit"};
    // Output from data that broke off early is kept and marked incomplete; only a break with
    // nothing decoded is a failure.
    if (outcome->data.empty() && !outcome->finished) return DecodeFailed{outcome->error.value_or("inflate_failed")};
    decoded = DecodedBytes{std::move(outcome->data), outcome->finished};
  }
  return apply_predictor(dict, std::move(decoded));
}

Result<ObjectStreamScan> read_object_stream(Bytes data, const std::vector<PdfObjectSpan>& spans,
                                            const CancelFlag& cancel) {
  ObjectStreamScan scan;
  uint64_t budget = kObjstmInflateBudget;
  // Kept across the loop so that one fruitless search for "endstream" spares later spans the same
  // search.
  uint64_t no_endstream_from = kNoEndstreamUnknown;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i % kPollPeriod == 0 && cancel.is_cancelled()) return std::unexpected(cancelled_error());
    const PdfObjectSpan& span = spans[i];
    const auto location = find_stream_data(data, span, no_endstream_from);
    if (!location) continue;
    const Bytes dict = slice(data, location->dictionary.begin, location->dictionary.end);
    // Checked before any decoding, so other streams cost neither inflating nor budget.
    if (!name_value_is(dict, "/Type", "/ObjStm")) continue;
    const std::string number = number_text(span.number);
    const auto count = read_int_value(dict, "/N");
    const auto first = read_int_value(dict, "/First");
    if (!count || !first || *first <= 0 || *count < 1 || static_cast<uint64_t>(*count) > kMaxObjstmEntries) {
      scan.issues.push_back("pdf.objstm_bad_dict:" + number);
      continue;
    }
    // Tested before a decode, not during it: a stream begun with any budget left is decoded in
    // full, and the subtraction below stops at 0.
    if (budget == 0) {
      scan.issues.emplace_back("pdf.objstm_inflate_budget_exhausted");
      return scan;
    }
    DecodedStream result = decode_stream_filters(dict, slice(data, location->data.begin, location->data.end), cancel);
    if (auto* cancelled = std::get_if<DecodeCancelled>(&result)) return std::unexpected(cancelled->error);
    if (const auto* failed = std::get_if<DecodeFailed>(&result)) {
      scan.issues.push_back("pdf.objstm_undecodable:" + number + ":" + failed->text);
      continue;
    }
    const DecodedBytes& decoded = std::get<DecodedBytes>(result);
    // A view into `result`; it and the slices taken from it are valid only within this pass of the
    // loop.
    const Bytes bytes = decoded.bytes;
    budget -= std::min<uint64_t>(budget, bytes.size());
    if (!decoded.complete) scan.issues.push_back("pdf.objstm_truncated:" + number);

    const uint64_t n_pairs = static_cast<uint64_t>(*count);
    const uint64_t first_offset = static_cast<uint64_t>(*first);
    // Cut at /First so that pair reading cannot run on into the objects' own text.
    const Bytes header = bytes.first(static_cast<size_t>(std::min<uint64_t>(bytes.size(), first_offset)));
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    uint64_t p = 0;
    while (pairs.size() < n_pairs) {
      const auto object = next_header_integer(header, p);
      if (!object) break;
      const auto offset = next_header_integer(header, p);
      if (!offset || *object < 0 || *offset < 0) break;
      // The objects lie in the order of their offsets, each under a number an object's header
      // may carry, none under 0 (the head of the free list): a pair that breaks any of it is
      // damage, and the pairs after it are not to be trusted.
      if (*object == 0 || static_cast<uint64_t>(*object) > kMaxObjectNumber ||
          (!pairs.empty() && static_cast<uint64_t>(*offset) <= pairs.back().second)) {
        break;
      }
      pairs.emplace_back(static_cast<uint64_t>(*object), static_cast<uint64_t>(*offset));
    }
    // With /N 3 and offsets 0, 40, 30 the third pair is refused, and the issue ends in "2/3". The
    // two pairs before it are still used.
    if (pairs.size() < n_pairs) {
      scan.issues.push_back("pdf.objstm_header_short:" + number + ":" + std::to_string(pairs.size()) + "/" +
                            std::to_string(n_pairs));
    }
    // Recorded even when no pair was read; the count is of pairs accepted, not /N.
    scan.streams.push_back({span.number, span.header_offset, pairs.size()});
    for (size_t k = 0; k < pairs.size(); ++k) {
      const uint64_t start = sat_add(first_offset, pairs[k].second);
      // An object ends where the next begins, and the last runs to the end of the data. With
      // /First 20, offsets 0 and 40 and 100 decoded bytes, the ranges are [20, 60) and [60, 100).
      const uint64_t end = k + 1 < pairs.size()
                               ? std::min<uint64_t>(sat_add(first_offset, pairs[k + 1].second), bytes.size())
                               : bytes.size();
      // An object that would start past the decoded data is left out, though the stream's entry
      // count still includes it.
      if (start >= bytes.size()) continue;
      const Bytes object = end < start ? Bytes() : slice(bytes, start, end);
      const TreeFacts tree = tree_facts(object);
      scan.objects.push_back({pairs[k].first, span.number, span.header_offset, static_cast<uint32_t>(k),
                              tree.role == TreeRole::Catalog, tree});
      // The cap counts objects over all streams together, and reaching it also leaves the
      // remaining streams unread.
      if (scan.objects.size() >= kMaxObjstmEntries) {
        scan.issues.emplace_back("pdf.objstm_entry_cap");
        return scan;
      }
    }
  }
  return scan;
}

}  // namespace vl::formats::pdf
