/*
 * Gives a JPEG whose beginning is lost a new header made from a reference photo's segments and
 * joins to it the entropy-coded data that survives. The reference is vetted first, then its
 * camera, frame layout and tables are compared with whatever the damaged file still holds, and a
 * conflict ends the repair. A file that starts with a long run of zeros and has no scan header
 * left goes to place_scan_tail, which lays the surviving data at the end of the picture. Otherwise
 * several start offsets are tried with the same header, each trial is walked as a scan, and the
 * one that decodes furthest is kept.
 */
#include "repair/jpeg/reference.h"

#include <cstring>
#include <map>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "formats/jpeg/exif.h"
#include "formats/jpeg/jpeg.h"
#include "repair/jpeg/scan_rebuild.h"

namespace vl::repair {

using formats::Bytes;
using formats::FrameComponent;
using formats::FrameHeader;
using formats::JpegSegment;
using formats::ScanWalk;
using formats::ScanWalkOutcome;
using formats::check_input_size;
using formats::collect_header_segments;
using formats::exif_camera;
using formats::find_bytes;
using formats::find_exif_segment;
using formats::is_jpeg_frame_marker;
using formats::kMaxDecodedPixels;
using formats::next_jpeg_marker_in_scan;
using formats::parse_frame_header;
using formats::parse_scan_header;
using formats::read_exif_info;
using formats::walk_jpeg_scan;

namespace {

// The third byte is the start of the marker that follows SOI, so a chance FF D8 pair inside other
// data is less likely to match.
constexpr uint8_t kSoiStart[] = {0xFF, 0xD8, 0xFF};
constexpr uint8_t kSos[] = {0xFF, 0xDA};

// Reads without a bounds check: the caller must have made sure that at + 1 lies inside the data.
uint64_t be16_at(Bytes b, uint64_t at) { return static_cast<uint64_t>(b[at]) << 8 | b[at + 1]; }

// The range is half open, and an unset range contains nothing.
bool inside(const ExcludedRange& range, uint64_t p) { return range && p >= range->first && p < range->second; }

DomainError invalid(std::string text) { return DomainError(ErrorKind::InvalidData, std::move(text)); }

// The header, then the damaged file's entropy data from `offset` to its first real marker,
// without trailing fill bytes, then an EOI.
std::vector<uint8_t> build_trial(const std::vector<uint8_t>& header, Bytes damaged, uint64_t offset) {
  // When no marker follows, the data runs to the end of the file, as it does in a photo that was
  // cut off.
  const uint64_t end = next_jpeg_marker_in_scan(damaged, offset).value_or(damaged.size());
  std::vector<uint8_t> out;
  out.reserve(header.size() + (end - offset) + 2);
  out.assign(header.begin(), header.end());
  out.insert(out.end(), damaged.begin() + static_cast<std::ptrdiff_t>(offset),
             damaged.begin() + static_cast<std::ptrdiff_t>(end));
  while (!out.empty() && out.back() == 0xFF) out.pop_back();
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// How well one start offset decodes. The trials share one header, and so one picture size, which
// makes their MCU counts comparable.
struct Score {
  uint64_t mcus_done = 0;
  bool complete = false;
  uint64_t trailing = 0;
  ScanWalkOutcome outcome = ScanWalkOutcome::Complete;

  // More decoded MCUs win, then a complete scan, then fewer bytes left over: of two complete walks
  // of 1,200 MCUs, one with 10 trailing bytes beats one with 5,000. Equal scores beat neither way,
  // so the caller keeps the one it met first.
  bool beats(const Score& other) const {
    if (mcus_done != other.mcus_done) return mcus_done > other.mcus_done;
    if (complete != other.complete) return complete;
    return trailing < other.trailing;
  }
};

// The quantisation and Huffman tables of DQT and DHT segments, by kind and id, each as its
// stored bytes.
using TableSet = std::map<std::pair<uint8_t, uint8_t>, std::vector<uint8_t>>;

// The tables of one DQT or DHT payload; false when it does not parse whole.
bool read_tables(uint8_t marker, Bytes payload, TableSet& into) {
  uint64_t at = 0;
  // Tables collect here first, so a payload that fails half-way adds nothing to `into`.
  TableSet found;
  while (at < payload.size()) {
    const uint8_t id = payload[at];
    uint64_t size = 0;
    if (marker == 0xDB) {
      // In DQT the high four bits give the precision (0 for 8-bit entries, 1 for 16-bit) and the
      // low four the table id, 0 to 3.
      if ((id >> 4) > 1 || (id & 0x0F) > 3) return false;
      size = 1 + ((id >> 4) == 0 ? 64 : 128);
    } else {
      if ((id >> 4) > 1 || (id & 0x0F) > 3 || payload.size() - at < 17) return false;
      size = 17;
      // After the id byte come 16 counts of codes by length, and then one symbol for each code:
      // counts that add up to 12 make a table of 17 + 12 = 29 bytes.
      for (uint64_t l = 1; l <= 16; ++l) size += payload[at + l];
    }
    if (payload.size() - at < size) return false;
    // The whole id byte is part of the key, so DC and AC tables of one number stay apart, as do
    // 8-bit and 16-bit quantisation tables. The stored bytes begin after it.
    found[{marker, id}] = std::vector<uint8_t>(payload.begin() + static_cast<std::ptrdiff_t>(at + 1),
                                               payload.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  // A table defined again replaces the earlier one, as it does for a decoder.
  for (auto& [key, value] : found) into[key] = std::move(value);
  return true;
}

// The tables that survive in the damaged file before `limit`, outside the excluded range.
TableSet surviving_tables(Bytes damaged, const ExcludedRange& excluded, uint64_t limit) {
  TableSet out;
  const uint64_t n = std::min<uint64_t>(limit, damaged.size());
  // `limit` bounds only where a segment may begin; its length is checked against the whole file
  // below.
  for (uint64_t p = 0; p + 4 <= n; ++p) {
    if (damaged[p] != 0xFF || (damaged[p + 1] != 0xDB && damaged[p + 1] != 0xC4) || inside(excluded, p)) continue;
    const uint64_t length = be16_at(damaged, p + 2);
    if (length < 2 || p + 2 + length > damaged.size()) continue;
    if (read_tables(damaged[p + 1], damaged.subspan(static_cast<size_t>(p + 4), static_cast<size_t>(length - 2)), out)) {
      // Together with the loop's ++p this lands on the segment's end: at p = 100 with length 67
      // the next position is 169. A payload that does not parse moves the search on by one byte
      // only, since its marker may be chance data.
      p += 1 + length;
    }
  }
  return out;
}

// Below this many bytes, data left over after the last MCU is padding or a stray byte.
constexpr uint64_t kLeftoverSlack = 4096;
// A run of zeros this long at the start of the damaged file is an overwritten beginning.
constexpr uint64_t kZeroFillMin = 512;
// The lost MCUs of an overwritten beginning take at most this many times the overwritten
// bytes, plus this many, at the rate of the kept ones; more means the reference's picture is
// larger than the damaged one.
constexpr uint64_t kLostRateSlack = 2;
constexpr uint64_t kLostBytesSlack = 16'384;

}  // namespace

// Returns, in ascending order, the offset of the first entropy byte after each plausible SOS, not
// of the SOS itself.
std::vector<uint64_t> find_scan_candidates(Bytes damaged, const ExcludedRange& excluded) {
  std::vector<uint64_t> out;
  const uint64_t n = damaged.size();
  uint64_t from = 0;
  while (out.size() < kMaxScanCandidates) {
    const auto hit = find_bytes(damaged, Bytes(kSos), static_cast<size_t>(from));
    if (!hit) break;
    const uint64_t p = *hit;
    // Moved on before the checks, so that each `continue` below resumes after this hit and the
    // loop ends.
    from = p + 2;
    if (inside(excluded, p)) continue;
    // Later hits lie even closer to the end, so none of them has room for a length either.
    if (p + 4 > n) break;
    const uint64_t length = be16_at(damaged, p + 2);
    if (length < 2 || p + 2 + length > n) continue;
    const auto scan = parse_scan_header(damaged.subspan(static_cast<size_t>(p + 4), static_cast<size_t>(length - 2)));
    if (!scan) continue;
    // Only the header of a sequential scan passes: its length must fit the component count (12 for
    // three components) and it must cover coefficients 0 to 63 in one pass. This also turns away
    // most chance FF DA pairs.
    if (length != 2 * scan->components.size() + 6 || scan->spectral_start != 0 || scan->spectral_end != 63 ||
        scan->successive_approximation != 0) {
      continue;
    }
    out.push_back(p + 2 + length);
  }
  return out;
}

// The last acceptable header before `limit` wins, so that of a picture embedded earlier gives way
// to one that follows it.
std::optional<FrameHeader> find_damaged_frame_header(Bytes damaged, const ExcludedRange& excluded, uint64_t limit) {
  const uint64_t n = damaged.size();
  std::optional<FrameHeader> found;
  uint64_t p = 0;
  while (p < limit && p < n) {
    const void* hit = std::memchr(damaged.data() + p, 0xFF, static_cast<size_t>(std::min(limit, n) - p));
    if (hit == nullptr) break;
    p = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - damaged.data());
    // The search resumes one byte after this FF even when a header parses, so a false match cannot
    // hide a real one inside its supposed length.
    const uint64_t at = p++;
    if (inside(excluded, at)) continue;
    if (at + 1 >= n) break;
    const uint8_t marker = damaged[at + 1];
    // Progressive frames are accepted here so that the caller can recognise and refuse them.
    if (marker != 0xC0 && marker != 0xC1 && marker != 0xC2) continue;
    if (at + 4 > n) break;
    const uint64_t length = be16_at(damaged, at + 2);
    if (length < 2 || at + 2 + length > n) continue;
    auto frame =
        parse_frame_header(marker, damaged.subspan(static_cast<size_t>(at + 4), static_cast<size_t>(length - 2)));
    // The length must be exact, 17 for three components. A height of 0 is legal in JPEG, with the
    // real value given after the scan, but it yields no size to use here.
    if (!frame || frame->precision != 8 || length != 3 * frame->components.size() + 8 || frame->height == 0) continue;
    found = std::move(frame);
  }
  return found;
}

// Compares by position what decides how the entropy data is read. Width and height are left out,
// because the caller can write the damaged file's size into the reference's header.
bool frame_layout_matches(const FrameHeader& a, const FrameHeader& b) {
  if (a.precision != b.precision || a.components.size() != b.components.size()) return false;
  for (size_t i = 0; i < a.components.size(); ++i) {
    const FrameComponent& x = a.components[i];
    const FrameComponent& y = b.components[i];
    if (x.id != y.id || x.h != y.h || x.v != y.v || x.quant_table != y.quant_table) return false;
  }
  return true;
}

Result<RepairOutput> repair_jpeg_with_reference(Bytes damaged, Bytes reference, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_input_size(reference));
  VL_TRY_STATUS(check_input_size(damaged));
  const auto soi = find_bytes(reference, Bytes(kSoiStart), 0);
  if (!soi) return fail(invalid("jpeg.reference_invalid: no SOI in reference"));
  const auto header = collect_header_segments(reference, *soi);
  if (!header) return fail(invalid("jpeg.reference_invalid: reference header corrupt"));

  std::optional<FrameHeader> ref_frame;
  bool has_dht = false;
  for (const JpegSegment& seg : header->segments) {
    if (is_jpeg_frame_marker(seg.marker)) {
      // C0 and C1 pass, the same two markers whose size fields are patched when the header is
      // built below.
      if (seg.marker >= 0xC2) {
        return fail(ErrorKind::NotSupported,
                    "jpeg.reference_not_baseline: progressive/arithmetic reference cannot donate a header");
      }
      auto frame = parse_frame_header(seg.marker, reference.subspan(static_cast<size_t>(seg.start + 4),
                                                                    static_cast<size_t>(seg.end - seg.start - 4)));
      if (!frame) return fail(invalid("jpeg.reference_invalid: bad SOF"));
      ref_frame = std::move(frame);
    } else if (seg.marker == 0xC4) {
      has_dht = true;
    }
  }
  if (!ref_frame) return fail(invalid("jpeg.reference_invalid: no SOF in reference"));
  // The new header carries only tables that the reference itself stores, so without a DHT the
  // trial scans would have none to decode with.
  if (!has_dht) {
    return fail(ErrorKind::NotSupported, "jpeg.reference_no_huffman_tables: reference relies on default (MJPEG) tables");
  }

  RepairOutput out;
  const auto ref_camera = exif_camera(read_exif_info(reference, false));
  const auto damaged_camera = exif_camera(read_exif_info(damaged, true));
  // An unknown camera on either side is only noted in the actions; two known cameras that differ
  // end the repair.
  if (!ref_camera || !damaged_camera) {
    out.actions.emplace_back("jpeg.reference_camera_unverified");
  } else if (*ref_camera == *damaged_camera) {
    out.actions.push_back(fmt::format("jpeg.reference_camera_match:{} {}", ref_camera->first, ref_camera->second));
  } else {
    return fail(invalid(fmt::format("jpeg.reference_camera_mismatch: reference {} {} vs damaged {} {}",
                                    ref_camera->first, ref_camera->second, damaged_camera->first,
                                    damaged_camera->second)));
  }

  ExcludedRange excluded;
  if (const auto exif = find_exif_segment(damaged)) {
    // The range begins 10 bytes before the reported start, held at 0 because the offsets are
    // unsigned: a start of 30 gives 20, a start of 6 gives 0. Leaving it out of the searches keeps
    // markers of an EXIF thumbnail from passing for the picture's own.
    excluded = std::make_pair(exif->first >= 10 ? exif->first - 10 : 0, exif->second);
  }
  const std::vector<uint64_t> scans = find_scan_candidates(damaged, excluded);
  // A frame header precedes its scan, so the last scan found bounds the search for it; with no
  // scan the search is capped.
  const uint64_t limit = scans.empty() ? std::min<uint64_t>(damaged.size(), kFrameHeaderSearchLimit) : scans.back();

  uint16_t width = ref_frame->width;
  uint16_t height = ref_frame->height;
  const auto damaged_frame = find_damaged_frame_header(damaged, excluded, limit);
  if (!damaged_frame) {
    out.actions.push_back(fmt::format("jpeg.dimensions_from_reference:{}x{}", width, height));
  } else if (damaged_frame->marker == 0xC2) {
    return fail(ErrorKind::NotSupported, "jpeg.damaged_is_progressive: header splicing supports baseline JPEG only");
  } else if (!frame_layout_matches(*damaged_frame, *ref_frame)) {
    return fail(invalid("jpeg.reference_incompatible: component sampling / table layout differs"));
  } else {
    width = damaged_frame->width;
    height = damaged_frame->height;
    out.actions.push_back(fmt::format("jpeg.dimensions_from_damaged_sof:{}x{}", width, height));
  }
  if (width == 0 || height == 0) return fail(invalid("jpeg.reference_invalid: picture size 0"));
  // Widened before multiplying. The size may come from the damaged file, so it is checked before
  // any scan is walked with it.
  if (uint64_t{width} * height > kMaxDecodedPixels) {
    return fail(ErrorKind::LimitExceeded, "jpeg.dimensions_exceed_limit");
  }
  // Tables that survive in the damaged file must be the reference's: others decode to noise.
  {
    TableSet own;
    for (const JpegSegment& seg : header->segments) {
      if (seg.marker != 0xDB && seg.marker != 0xC4) continue;
      read_tables(seg.marker, reference.subspan(static_cast<size_t>(seg.start + 4), static_cast<size_t>(seg.end - seg.start - 4)),
                  own);
    }
    // Only tables before the first surviving scan are compared, or before `limit` when there is
    // none.
    for (const auto& [key, table] : surviving_tables(damaged, excluded, scans.empty() ? limit : scans.front())) {
      const auto ref = own.find(key);
      // A conflict needs the same kind and id on both sides; a surviving table that the reference
      // lacks does not count against it.
      if (ref != own.end() && ref->second != table) {
        return fail(invalid(fmt::format("jpeg.reference_incompatible: the damaged photo's {} tables differ from the reference's",
                                        key.first == 0xDB ? "quantisation" : "Huffman")));
      }
    }
  }

  // SOI and a comment segment. The length counts its own two bytes, and its high byte is fixed at
  // 0, so kReferenceComment may hold at most 253 bytes.
  std::vector<uint8_t> head = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, static_cast<uint8_t>(kReferenceComment.size() + 2)};
  head.insert(head.end(), kReferenceComment.begin(), kReferenceComment.end());
  uint64_t left_out = 0;
  for (const JpegSegment& seg : header->segments) {
    const auto begin = reference.begin() + static_cast<std::ptrdiff_t>(seg.start);
    const auto end = reference.begin() + static_cast<std::ptrdiff_t>(seg.end);
    switch (seg.marker) {
      // Copied are the segments that decoding depends on: tables, scan header, restart interval,
      // and the APP0 and APP14 segments where JFIF and Adobe data state how colours are stored.
      // The rest, EXIF included, describes the reference photo and is only counted.
      case 0xC4:
      case 0xDA:
      case 0xDB:
      case 0xDD:
      case 0xE0:
      case 0xEE: head.insert(head.end(), begin, end); break;
      case 0xC0:
      case 0xC1: {
        // An index rather than an iterator, since the insert may move the buffer.
        const size_t at = head.size();
        head.insert(head.end(), begin, end);
        // Marker, length and precision take bytes 0 to 4 of the segment, then come height and
        // width, high byte first: a height of 4000 is written as 0F A0. Components and sampling
        // stay the reference's.
        head[at + 5] = static_cast<uint8_t>(height >> 8);
        head[at + 6] = static_cast<uint8_t>(height);
        head[at + 7] = static_cast<uint8_t>(width >> 8);
        head[at + 8] = static_cast<uint8_t>(width);
        break;
      }
      default: ++left_out;
    }
  }
  if (left_out > 0) out.actions.push_back(fmt::format("jpeg.reference_metadata_not_copied:{} segment(s)", left_out));

  // The beginning overwritten with zeros and no scan header left: the data that survives is
  // the end of the scan, laid out where it belongs, the lost part grey.
  uint64_t zeros = 0;
  while (zeros < damaged.size() && damaged[zeros] == 0) ++zeros;
  // A file of nothing but zeros does not enter here, as it has no data to place.
  if (scans.empty() && zeros >= kZeroFillMin && zeros < damaged.size()) {
    // Offsets that come back from place_scan_tail count from here, so `zeros` is added to them
    // before they are reported.
    const Bytes rest = damaged.subspan(static_cast<size_t>(zeros));
    VL_TRY(auto placed, place_scan_tail(head, rest, cancel));
    if (placed && !placed->fits) {
      return fail(invalid(fmt::format(
          "jpeg.reference_incompatible: the picture data holds more MCUs ({}) than the reference's picture ({})",
          placed->mcus_kept, placed->mcus_total)));
    }
    // The lost MCUs must have fitted into the overwritten bytes, at the rate the kept ones take.
    if (placed && placed->mcus_kept > 0 &&
        sat_mul(placed->mcus_lost, (rest.size() - placed->data_offset) / placed->mcus_kept + 1) >
            sat_add(kLostRateSlack * zeros, kLostBytesSlack)) {
      // With 50,000 bytes for 1,000 kept MCUs the rate is 50 + 1 = 51 bytes. After 20,000 zeros
      // the allowance is 2 * 20,000 + 16,384 = 56,384 bytes, so 1,105 lost MCUs (56,355) pass and
      // 1,106 (56,406) are refused.
      return fail(invalid(fmt::format(
          "jpeg.reference_incompatible: the reference's picture ({} MCUs) is larger than the damaged data can fill ({} MCUs)",
          placed->mcus_total, placed->mcus_kept)));
    }
    const auto rest_end = next_jpeg_marker_in_scan(rest, 0);
    // Data that reaches an EOI and still could not be placed speaks against the reference. Without
    // that EOI the repair goes on to the trial offsets below.
    if (!placed && rest_end && *rest_end + 1 < rest.size() && rest[*rest_end + 1] == 0xD9) {
      return fail(invalid(
          "jpeg.reference_incompatible: the surviving picture data does not decode to its end with the reference's "
          "header (other tables or sampling, or more damage)"));
    }
    if (placed) {
      const uint64_t from = zeros + placed->data_offset;
      // The header's size is reported before `head` is moved into the output further down.
      out.actions.push_back(fmt::format("jpeg.reference_header_spliced:{} bytes", head.size()));
      out.actions.push_back(fmt::format("jpeg.entropy_data_from:{} (after_zero_fill)", from));
      out.actions.push_back(fmt::format("jpeg.dropped_damaged_header:{} bytes", from));
      out.actions.push_back(fmt::format("jpeg.grey_fill:mcus={}/{}", placed->mcus_lost, placed->mcus_total));
      if (placed->dc_level_estimated) out.actions.emplace_back("jpeg.scan_rebuilt:brightness_of_kept_part_estimated");
      out.actions.emplace_back("jpeg.append_eoi");
      out.data = std::move(head);
      out.data.insert(out.data.end(), placed->entropy.begin(), placed->entropy.end());
      out.data.push_back(0xFF);
      out.data.push_back(0xD9);
      return out;
    }
  }

  std::vector<EntropyCandidate> candidates;
  // Skips an offset equal to the one just before it. The order of the offers matters: it decides
  // ties and which candidates the cap below removes.
  const auto offer = [&](uint64_t offset, const char* label) {
    if (!candidates.empty() && candidates.back().offset == offset) return;
    candidates.push_back(EntropyCandidate{offset, label});
  };
  for (const uint64_t s : scans) offer(s, "after_surviving_sos");
  // If the lost header was as long as the reference's, the damaged file's data starts at this
  // offset.
  const uint64_t ref_header_length = header->scan_data_start - *soi;
  if (ref_header_length < damaged.size()) offer(ref_header_length, "same_offset_as_reference");
  // A file that still begins with SOI has a header there, so its first byte cannot be entropy
  // data.
  if (!(damaged.size() >= 2 && damaged[0] == 0xFF && damaged[1] == 0xD8)) offer(0, "file_start");
  // Cuts from the end, so the guessed offsets go before those backed by a surviving SOS.
  if (candidates.size() > kMaxEntropyCandidates) candidates.resize(kMaxEntropyCandidates);
  if (candidates.empty()) return fail(invalid("jpeg.no_entropy_data_candidate"));

  std::optional<size_t> best;
  Score best_score;
  uint64_t best_total = 0, best_rows = 0, best_per_row = 1;
  std::vector<uint8_t> best_file;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (cancel.is_cancelled()) return fail(cancelled_error());
    std::vector<uint8_t> trial = build_trial(head, damaged, candidates[i].offset);
    VL_TRY(auto walked, walk_jpeg_scan(trial, cancel));
    // No walk means that this trial could not be judged; if that holds for all of them, `best`
    // stays unset and the repair fails below.
    if (!walked) continue;
    const ScanWalk& w = *walked;
    const Score score{w.mcus_done, w.outcome == ScanWalkOutcome::Complete, w.trailing_bytes, w.outcome};
    if (!best || score.beats(best_score)) {
      best = i;
      best_score = score;
      best_total = w.mcus_total;
      best_rows = w.mcu_rows;
      // Kept at 1 or more because it divides the MCU count in the report of decoded rows.
      best_per_row = std::max<uint64_t>(1, w.mcus_per_row);
      best_file = std::move(trial);
    }
  }
  if (!best) return fail(invalid("jpeg.reference_tables_unusable"));
  if (best_score.mcus_done == 0) {
    return fail(invalid(
        "jpeg.entropy_data_not_decodable_with_reference: tables likely differ (different camera/quality setting)"));
  }

  const EntropyCandidate& chosen = candidates[*best];
  // Data that runs whole to its EOI must fill the picture exactly: a reference of another
  // picture size or sampling leaves data over or runs out of it.
  if (const auto data_end = next_jpeg_marker_in_scan(damaged, chosen.offset);
      data_end && *data_end + 1 < damaged.size() && damaged[*data_end + 1] == 0xD9) {
    // The size checks apply only to data that ends in an EOI. Data that stops at another marker or
    // at the end of the file may itself be incomplete, which says nothing about the reference.
    const uint64_t length = *data_end - chosen.offset;
    // The allowance grows with the data: 4,096 bytes for a scan of 8,000, but 250,000 for one of
    // 2,000,000.
    if (best_score.complete && best_score.trailing > std::max(kLeftoverSlack, length / 8)) {
      return fail(invalid(fmt::format(
          "jpeg.reference_incompatible: the picture data runs on past the reference's picture size ({} bytes left over)",
          best_score.trailing)));
    }
    // Refused below about seven eighths of the picture: for 1,000 MCUs the bound is 1000 / 8 * 7 =
    // 875, so 874 fails and 875 passes. Under 8 MCUs the division gives 0 and nothing is refused.
    if (best_score.outcome == ScanWalkOutcome::DataEnded && best_score.mcus_done < best_total / 8 * 7) {
      return fail(invalid(fmt::format(
          "jpeg.reference_incompatible: the picture data ends before the reference's picture size is filled ({}/{} MCUs)",
          best_score.mcus_done, best_total)));
    }
  }
  out.actions.push_back(fmt::format("jpeg.reference_header_spliced:{} bytes", head.size()));
  out.actions.push_back(fmt::format("jpeg.entropy_data_from:{} ({})", chosen.offset, chosen.label));
  if (chosen.offset != 0) out.actions.push_back(fmt::format("jpeg.dropped_damaged_header:{} bytes", chosen.offset));
  out.actions.emplace_back("jpeg.append_eoi");
  // Whole MCU rows the data decodes with the spliced header; the repair's check of the copy
  // gives the verdict.
  out.actions.push_back(fmt::format("decoded_rows:{}/{}", best_score.mcus_done / best_per_row, best_rows));
  // The winning trial already ends in the EOI that build_trial added.
  out.data = std::move(best_file);
  return out;
}

}  // namespace vl::repair
