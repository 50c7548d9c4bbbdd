/*
 * Checks MP3, RIFF and ISO base media files by following their length fields from one piece to the
 * next, without decoding any media. Each validator walks from the front until the end, an unusable
 * header or cancellation, then picks Invalid, PartiallyValid or Validated and lists its evidence
 * as issues. The MP4 check goes deeper: its top-level walk gathers the mdat ranges and moov,
 * list_isobmff_boxes opens the nested boxes, and check_track adds each track's chunks to shared
 * totals that help decide the verdict.
 */
#include "repair/validate/media.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "domain/byte_match.h"
#include "domain/bytes.h"
#include "repair/validate/report.h"

namespace vl::repair {


namespace {

constexpr std::string_view kMp3 = "mp3-frame-chain";
constexpr std::string_view kRiff = "riff-chunks";
constexpr std::string_view kIso = "isobmff-boxes+sample-tables";

// Bit rates in kbit/s by layer and header index. The parser turns away index 15 before the lookup,
// so fifteen columns are enough.
constexpr uint16_t kMpeg1Rates[3][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // Layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // Layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // Layer III
};
// For the versions below MPEG-1. Layers II and III share a row, so the row index is 0 or 1 and not
// layer - 1.
constexpr uint16_t kMpeg2Rates[2][15] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},  // Layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // Layers II and III
};

}  // namespace

// Returns the length of the whole frame, header included, so offset plus the result is where the
// next header should be. For FF FB 90 00 the fields give MPEG-1, Layer III, 128 kbit/s, 44100 Hz
// and no padding: 144000 * 128 / 44100 = 417 bytes.
std::optional<uint32_t> parse_mpeg_audio_header(Bytes b, size_t offset) {
  // The offset is compared first so that the subtraction cannot wrap.
  if (offset > b.size() || b.size() - offset < 4) return std::nullopt;
  const uint32_t h = be32(b, offset);
  const uint32_t version = (h >> 19) & 3, layer_bits = (h >> 17) & 3, rate_index = (h >> 12) & 15,
                 freq_index = (h >> 10) & 3, pad = (h >> 9) & 1;
  // The first test requires the eleven sync bits. Version 1, layer bits 0 and frequency 3 are
  // reserved, and rate index 15 is invalid; index 0 is a free bit rate, from which no length can
  // be computed. These tests also keep the table lookups below in range.
  if (h < 0xFFE00000u || version == 1 || layer_bits == 0 || rate_index == 0 || rate_index == 15 || freq_index == 3)
    return std::nullopt;
  const uint32_t layer = 4 - layer_bits;  // 1, 2 or 3
  static constexpr uint32_t kFreq[3] = {44100, 48000, 32000};
  uint32_t rate = kFreq[freq_index];
  // MPEG-2 runs at half the base rate and MPEG-2.5 at a quarter: 44100 becomes 22050 or 11025.
  if (version == 2) rate /= 2;
  if (version == 0) rate /= 4;
  const bool mpeg1 = version == 3;
  const uint32_t kbps = mpeg1 ? kMpeg1Rates[layer - 1][rate_index] : kMpeg2Rates[layer == 1 ? 0 : 1][rate_index];
  uint32_t length = 0;
  if (layer == 1) length = (12000 * kbps / rate + pad) * 4;
  else if (layer == 2 || mpeg1) length = 144000 * kbps / rate + pad;
  else length = 72000 * kbps / rate + pad;
  if (length < 4) return std::nullopt;
  return length;
}

// Takes the tags off both ends, then follows the frames between them. Fewer than three frames is
// Invalid, because a header pattern can turn up by chance; a chain that stops exactly at end is
// Validated, and any other stop is PartiallyValid. A leading tag that claims to reach past the end
// leaves no frames to count.
ValidationReport validate_mp3(Bytes b, const CancelFlag& cancel) {
  const uint64_t n = b.size();
  uint64_t start = 0;
  // The tag size is four bytes of seven bits each, so a set top bit means this is not such a tag.
  // Size bytes 00 00 02 01 give 2 * 128 + 1 = 257, and with the ten-byte header start becomes 267.
  if (n >= 10 && bytes_equal(b, 0, "ID3") && b[6] < 0x80 && b[7] < 0x80 && b[8] < 0x80 && b[9] < 0x80) {
    start = ((uint64_t{b[6]} << 21) | (uint64_t{b[7]} << 14) | (uint64_t{b[8]} << 7) | b[9]) + 10;
    // This flag announces a ten-byte footer, which the size does not count.
    if (b[5] & 0x10) start += 10;
  }
  uint64_t end = n;
  // This fixed-size tag goes first, since an APE tag sits in front of it when a file has both.
  if (n >= 128 && bytes_equal(b, n - 128, "TAG")) end = n - 128;
  if (end >= 32 && bytes_equal(b, end - 32, "APETAGEX")) {
    // The APE size covers the items and the 32-byte footer but not the optional header, whose
    // presence is the top bit of the flags. The tag is removed only if it fits between start and
    // end; otherwise its bytes stay in the range and break the chain.
    const uint64_t tag = le32(b, end - 20);
    const uint64_t header = (le32(b, end - 12) & 0x80000000u) ? 32 : 0;
    if (tag >= 32 && tag + header <= end && end - tag - header >= start) end = end - tag - header;
  }
  uint64_t pos = start, frames = 0;
  bool cut = false;
  while (pos < end) {
    if (frames > 0 && frames % 256 == 0 && cancel.is_cancelled()) return cancelled_report(kMp3);
    auto length = parse_mpeg_audio_header(b, pos);
    if (!length) break;
    frames += 1;
    pos += *length;
    // The overrunning frame is still counted, and pos stays beyond end, which ends the loop and
    // rules out Validated below.
    if (pos > end) cut = true;
  }
  std::vector<std::string> issues{"structure_only", fmt::format("{} frame(s)", frames)};
  if (frames < 3) {
    issues.push_back("mp3.no_frame_chain");
    return new_validation_report(IntegrityStatus::Invalid, kMp3, std::move(issues));
  }
  if (pos == end) return new_validation_report(IntegrityStatus::Validated, kMp3, std::move(issues));
  if (cut) issues.push_back("mp3.last_frame_truncated");
  else issues.push_back(fmt::format("mp3.frame_chain_broken_at {}", pos));
  return new_validation_report(IntegrityStatus::PartiallyValid, kMp3, std::move(issues));
}

// A wrong signature or a required id that never appears makes the file Invalid; a short file or
// chunk sizes that do not add up only lower it to PartiallyValid.
ValidationReport validate_riff(Bytes b, std::string_view form, std::array<std::string_view, 2> required,
                               const CancelFlag& cancel) {
  if (b.size() < 12 || !bytes_equal(b, 0, "RIFF") || !bytes_equal(b, 8, form))
    return invalid_report(kRiff, "riff.bad_signature");
  const uint64_t n = b.size();
  // The size field leaves out the first eight bytes. It is widened before the addition so that a
  // value near the 32-bit maximum does not wrap.
  const uint64_t declared = uint64_t{le32(b, 4)} + 8;
  const uint64_t walk_end = std::min(n, declared);
  // Whether each required id was seen (a chunk's own or a list's type): a flag each, not a
  // record per chunk, which a file of empty chunks would make four times its size.
  std::array<bool, 2> seen{false, false};
  const auto note_id = [&](const uint8_t* at) {
    for (size_t i = 0; i < required.size(); ++i) {
      if (std::string_view(reinterpret_cast<const char*>(at), 4) == required[i]) seen[i] = true;
    }
  };
  uint64_t pos = 12, chunks = 0;
  bool stopped = false;
  while (pos + 8 <= walk_end) {
    if (++chunks % 256 == 0 && cancel.is_cancelled()) return cancelled_report(kRiff);
    const bool printable = std::all_of(b.begin() + static_cast<ptrdiff_t>(pos), b.begin() + static_cast<ptrdiff_t>(pos + 4),
                                       [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
    if (!printable) {
      stopped = true;
      break;
    }
    const uint64_t size = le32(b, pos + 4);
    // A list is known by its type alone: the step below passes over its contents, so an id that
    // occurs only inside a list is not seen.
    if (bytes_equal(b, pos, "LIST") && pos + 12 <= n) note_id(b.data() + pos + 8);
    note_id(b.data() + pos);
    // Chunks are padded to an even length and the size leaves the pad byte out: a size of 5
    // advances pos by 8 + 5 + 1 = 14.
    pos += 8 + size + (size & 1);
  }
  std::vector<std::string> issues{"structure_only"};
  std::string missing;
  for (size_t i = 0; i < required.size(); ++i) {
    if (seen[i]) continue;
    if (!missing.empty()) missing += ',';
    missing += required[i];
  }
  if (!missing.empty()) {
    issues.push_back("riff.missing_chunks: " + missing);
    return new_validation_report(IntegrityStatus::Invalid, kRiff, std::move(issues));
  }
  // Tested before the chunk sizes, because in a cut file the last chunk usually overruns as well
  // and the cut is the better explanation.
  if (n < declared) {
    issues.push_back(fmt::format("riff.truncated: {} < {}", n, declared));
    return new_validation_report(IntegrityStatus::PartiallyValid, kRiff, std::move(issues));
  }
  // One byte past the declared end is accepted, as the pad byte of the last chunk may not be
  // counted in the RIFF size.
  if (stopped || pos > declared + 1) {
    issues.push_back("riff.chunk_sizes_inconsistent");
    return new_validation_report(IntegrityStatus::PartiallyValid, kRiff, std::move(issues));
  }
  // Extra bytes after the declared end are noted but do not lower the status.
  if (n > declared) issues.push_back(fmt::format("trailing_data: {} bytes", n - declared));
  return new_validation_report(IntegrityStatus::Validated, kRiff, std::move(issues));
}

namespace {

// Besides letters, digits and the space, 0xA9 is allowed because many metadata item types begin
// with it.
bool box_type_char(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xA9 || c == ' ';
}

// One box header at pos inside [pos, end): its type, payload start and (unclipped) end.
struct BoxHeader {
  std::array<char, 4> type{};
  uint64_t payload = 0;
  uint64_t end = 0;
};
enum class HeaderResult { Ok, Short, Bad };

// Short means the header does not fit before limit, Bad that its type or size is impossible; out
// is filled only on Ok. Reads are checked against limit alone, so limit must not exceed the buffer
// size. A box that runs past limit is still Ok, and the caller decides what that means.
HeaderResult read_box(Bytes b, uint64_t pos, uint64_t limit, BoxHeader& out) {
  if (limit < pos || limit - pos < 8) return HeaderResult::Short;
  uint64_t size = be32(b, pos);
  uint64_t header = 8;
  // Size 1 says that a 64-bit size follows the type; size 0 says that the box runs to the limit.
  if (size == 1) {
    if (limit - pos < 16) return HeaderResult::Short;
    size = be64(b, pos + 8);
    header = 16;
  } else if (size == 0) {
    size = limit - pos;
  }
  for (uint64_t i = 0; i < 4; ++i)
    if (!box_type_char(b[pos + 4 + i])) return HeaderResult::Bad;
  // A size no smaller than the header makes every walk move forward, and the second test keeps pos
  // + size from wrapping.
  if (size < header || size > UINT64_MAX - pos) return HeaderResult::Bad;
  std::memcpy(out.type.data(), b.data() + pos + 4, 4);
  out.payload = pos + header;
  out.end = pos + size;
  return HeaderResult::Ok;
}

bool is(const std::array<char, 4>& type, std::string_view name) { return std::string_view(type.data(), 4) == name; }

// The first match wins when a name repeats. The pointer leads into boxes, so that vector must
// outlive it and stay unchanged.
const IsoBox* first_child(const std::vector<IsoBox>& boxes, std::string_view name) {
  for (const IsoBox& box : boxes)
    if (is(box.type, name)) return &box;
  return nullptr;
}

// A table that claims more entries than this counts as not fitting, so it is reported as
// truncated.
constexpr uint64_t kMaxTableEntries = 50'000'000;
constexpr uint64_t kMaxSamplesPerChunk = 1'048'576;

struct Range {
  uint64_t start = 0, end = 0;
};

// Each chunk adds one to checked and one to exactly one of the other three. A single instance
// gathers the chunks of all tracks.
struct TrackCounts {
  uint64_t checked = 0, inside = 0, beyond = 0, outside = 0;
};

// Reads a table header (version/flags, count at payload + 4 or + 8) and checks that count
// entries of entry_size bytes starting at first fit inside the box.
bool table_fits(Bytes b, const IsoBox& box, uint64_t first, uint64_t count, uint64_t entry_size) {
  if (count > kMaxTableEntries) return false;
  return first + count * entry_size <= box.end && first + count * entry_size <= b.size();
}

// Top-level media-data ranges come in file order and never overlap, so only the last one
// starting at or before the offset can hold the chunk: a binary search keeps a file of many
// small mdat boxes and many chunks from costing their product.
bool inside_some(const std::vector<Range>& mdats, uint64_t offset, uint64_t end) {
  // With ranges 100-200 and 300-400, offset 250 leads to the second range; the step back picks the
  // first, and an end of 260 then fails against 200.
  auto it = std::upper_bound(mdats.begin(), mdats.end(), offset, [](uint64_t o, const Range& r) { return o < r.start; });
  if (it == mdats.begin()) return false;
  --it;
  return end <= it->end;
}

// Compares one track's tables with each other and sorts its chunks into totals. Without a usable
// chunk offset table it stops with a single issue, while trouble in the other tables is noted and
// the offsets are still checked. On cancellation it sets cancelled and returns an empty list, so
// the caller must test the flag before reading the list as success.
std::vector<std::string> check_track(Bytes b, const std::vector<IsoBox>& stbl, const std::vector<Range>& mdats,
                                     bool fragmented, TrackCounts& totals, const CancelFlag& cancel, bool& cancelled) {
  std::vector<std::string> issues;
  const uint64_t n = b.size();
  const IsoBox* co = first_child(stbl, "stco");
  uint64_t entry_size = 4;
  if (!co) {
    co = first_child(stbl, "co64");
    entry_size = 8;
  }
  if (!co) return {"chunk_offset_table_missing"};
  if (co->payload + 8 > n) return {"chunk_offset_table_truncated"};
  const uint64_t chunk_count = be32(b, co->payload + 4);
  if (!table_fits(b, *co, co->payload + 8, chunk_count, entry_size)) return {"chunk_offset_table_truncated"};
  if (chunk_count == 0) {
    // A fragmented file describes its samples in moof boxes, so an empty table here is normal.
    if (fragmented) return {};
    return {"no_chunks"};
  }

  enum class Mode { None, Fixed, Table } mode = Mode::None;
  uint64_t default_size = 0, sample_count = 0, sizes_at = 0;
  if (const IsoBox* stsz = first_child(stbl, "stsz")) {
    if (stsz->payload + 12 > n) {
      issues.push_back("sample_size_table_truncated");
    } else {
      default_size = be32(b, stsz->payload + 4);
      sample_count = be32(b, stsz->payload + 8);
      sizes_at = stsz->payload + 12;
      // A nonzero default is the size of every sample and no table is needed; zero means one
      // 32-bit size per sample follows.
      if (default_size != 0) mode = Mode::Fixed;
      else if (table_fits(b, *stsz, sizes_at, sample_count, 4)) mode = Mode::Table;
      else issues.push_back("sample_size_table_truncated");
    }
  } else {
    issues.push_back(first_child(stbl, "stz2") ? "stz2_not_checked" : "sample_size_table_missing");
  }
  if (mode == Mode::None && !first_child(stbl, "stsz")) sample_count = 0;

  bool stsc_valid = false;
  uint64_t stsc_count = 0, stsc_at = 0;
  if (const IsoBox* stsc = first_child(stbl, "stsc")) {
    if (stsc->payload + 8 <= n) {
      stsc_count = be32(b, stsc->payload + 4);
      stsc_at = stsc->payload + 8;
      stsc_valid = table_fits(b, *stsc, stsc_at, stsc_count, 12);
    }
    if (!stsc_valid) issues.push_back("sample_to_chunk_table_truncated");
  }

  uint64_t mdat_total = 0;
  for (const Range& r : mdats) mdat_total = sat_add(mdat_total, r.end - r.start);
  // Without any media data the limit is 1, so a sample size above one byte is still reported.
  const uint64_t limit = mdat_total == 0 ? 1 : mdat_total;
  if (mode == Mode::Fixed && default_size > limit) issues.push_back("sample_size_exceeds_mdat");

  // One pass over the chunk table, with the sample-to-chunk and sample-size cursors moving
  // forward only: the work is linear in the table sizes, never their product.
  uint64_t stsc_next = 0, per_chunk = 0, counted = 0, sample_bytes = 0, size_cursor = 0;
  bool oversize = false;
  for (uint64_t i = 1; i <= chunk_count; ++i) {
    if (i % 256 == 0 && cancel.is_cancelled()) {
      cancelled = true;
      return {};
    }
    const uint64_t at = co->payload + 8 + (i - 1) * entry_size;
    // An unreadable offset becomes the maximum value, which the saturating addition below keeps,
    // so the chunk counts as beyond the end of the file.
    const uint64_t offset = at + entry_size > n ? UINT64_MAX : (entry_size == 4 ? be32(b, at) : be64(b, at));
    uint64_t chunk_bytes = 0;
    if (stsc_valid) {
      // An entry holds from its first chunk until the next entry's, so per_chunk carries over
      // between rounds. Entries (1, 3) and (4, 2) give chunks 1 to 3 three samples each and chunks
      // from 4 on two.
      while (stsc_next < stsc_count) {
        const uint64_t e = stsc_at + stsc_next * 12;
        if (e + 4 > n) break;
        const uint64_t first = be32(b, e);
        if (first == 0 || first > i) break;
        per_chunk = e + 8 <= n ? be32(b, e + 4) : 0;
        ++stsc_next;
      }
      if (mode == Mode::Fixed) {
        // Only the samples left can be taken, so counted never passes sample_count in this mode.
        // With 25 samples of 4 bytes and 10 per chunk, three chunks take 10, 10 and 5 samples, or
        // 40, 40 and 20 bytes.
        const uint64_t left = sample_count > counted ? sample_count - counted : 0;
        const uint64_t take = std::min({per_chunk, left, kMaxSamplesPerChunk});
        chunk_bytes = sat_mul(default_size, take);
        counted += take;
        sample_bytes = sat_add(sample_bytes, chunk_bytes);
      } else if (mode == Mode::Table) {
        const uint64_t take = std::min(per_chunk, kMaxSamplesPerChunk);
        // size_cursor runs on from chunk to chunk and stops at sample_count, the count that
        // table_fits has checked, which keeps the read in bounds.
        for (uint64_t s = 0; s < take && size_cursor < sample_count; ++s, ++size_cursor) {
          const uint64_t size = be32(b, sizes_at + size_cursor * 4);
          chunk_bytes = sat_add(chunk_bytes, size);
          if (size > limit) oversize = true;
          ++counted;
        }
        sample_bytes = sat_add(sample_bytes, chunk_bytes);
      }
    }
    // A chunk of unknown size counts as one byte, so its offset must still fall inside an mdat.
    const uint64_t length = std::max<uint64_t>(chunk_bytes, 1);
    totals.checked += 1;
    const uint64_t chunk_end = sat_add(offset, length);
    // The end of the file is tested first: a chunk that starts inside an mdat but overruns the
    // file counts as beyond.
    if (chunk_end > n) {
      totals.beyond += 1;
    } else if (inside_some(mdats, offset, chunk_end)) {
      totals.inside += 1;
    } else {
      totals.outside += 1;
    }
  }
  if (oversize) issues.push_back("sample_size_exceeds_mdat");
  // Compared only when both tables could be read, since counted says nothing otherwise.
  if (mode != Mode::None && stsc_valid && counted != sample_count)
    issues.push_back(fmt::format("sample_count_mismatch: chunks map {} samples, stsz has {}", counted, sample_count));
  if (mdat_total != 0 && sample_bytes > mdat_total) issues.push_back("sample_bytes_exceed_mdat");
  return issues;
}

}  // namespace

// Lists the sibling boxes of one level and clips their ends to the parent. It stops without an
// error at an unreadable header or at the box cap, so the list may be incomplete. Clipping end to
// the buffer first is what read_box relies on.
std::vector<IsoBox> list_isobmff_boxes(Bytes b, uint64_t start, uint64_t end) {
  std::vector<IsoBox> boxes;
  end = std::min<uint64_t>(end, b.size());
  uint64_t pos = start;
  while (pos < end && boxes.size() < kMaxListedBoxes) {
    BoxHeader h;
    if (read_box(b, pos, end, h) != HeaderResult::Ok) break;
    boxes.push_back(IsoBox{h.type, h.payload, std::min(h.end, end)});
    if (h.end >= end) break;
    pos = h.end;
  }
  return boxes;
}

// Three findings make the file Invalid: an unexpected first box, no moov, or chunks of which none
// lies inside an mdat. Lesser ones set lowered and end as PartiallyValid, while notes such as the
// track count leave the status alone.
ValidationReport validate_isobmff(Bytes b, const CancelFlag& cancel) {
  const uint64_t n = b.size();
  std::vector<std::array<char, 4>> types;
  std::vector<Range> mdats;
  std::optional<Range> moov;
  bool truncated = false, inconsistent = false, moof = false;
  uint64_t pos = 0;
  while (pos < n) {
    if (types.size() % 256 == 255 && cancel.is_cancelled()) return cancelled_report(kIso);
    BoxHeader h;
    const HeaderResult r = read_box(b, pos, n, h);
    if (r == HeaderResult::Short) {
      truncated = true;
      break;
    }
    if (r == HeaderResult::Bad) {
      inconsistent = true;
      break;
    }
    types.push_back(h.type);
    // Clipped to the file and recorded before the truncation test below, so a moov or mdat cut off
    // by the end is still examined. If moov repeats, the last one is used.
    const Range range{std::min(h.payload, n), std::min(h.end, n)};
    if (is(h.type, "mdat")) mdats.push_back(range);
    if (is(h.type, "moov")) moov = range;
    if (is(h.type, "moof")) moof = true;
    if (h.end > n) {
      truncated = true;
      break;
    }
    pos = h.end;
  }
  std::vector<std::string> issues{"structure_only"};
  // Moves issues into the report, so it may be called only once, as the last step before
  // returning.
  auto verdict = [&](IntegrityStatus status) { return new_validation_report(status, kIso, std::move(issues)); };
  static constexpr std::string_view kFirst[] = {"ftyp", "free", "skip", "wide", "mdat", "moov"};
  if (types.empty() || std::none_of(std::begin(kFirst), std::end(kFirst), [&](std::string_view t) { return is(types[0], t); })) {
    issues.push_back("mp4.no_valid_first_box");
    return verdict(IntegrityStatus::Invalid);
  }
  if (!moov) {
    issues.push_back("mp4.moov_missing");
    return verdict(IntegrityStatus::Invalid);
  }
  bool lowered = truncated || inconsistent;
  const auto children = list_isobmff_boxes(b, moov->start, moov->end);
  if (!first_child(children, "mvhd")) {
    issues.push_back("mp4.mvhd_missing");
    lowered = true;
  }
  const bool fragmented = first_child(children, "mvex") || moof;
  if (mdats.empty()) {
    issues.push_back("mp4.mdat_not_found");
    lowered = true;
  }
  if (truncated) issues.push_back("mp4.truncated");
  if (inconsistent) issues.push_back("mp4.box_sizes_inconsistent");

  TrackCounts totals;
  uint64_t tracks = 0;
  for (const IsoBox& trak : children) {
    if (!is(trak.type, "trak")) continue;
    ++tracks;
    const auto trak_children = list_isobmff_boxes(b, trak.payload, trak.end);
    const IsoBox* mdia = first_child(trak_children, "mdia");
    const IsoBox* minf = nullptr;
    const IsoBox* stbl = nullptr;
    // Declared outside the blocks below because minf and stbl point into these vectors and are
    // used after the blocks end.
    std::vector<IsoBox> mdia_children, minf_children;
    if (mdia) {
      mdia_children = list_isobmff_boxes(b, mdia->payload, mdia->end);
      minf = first_child(mdia_children, "minf");
    }
    if (minf) {
      minf_children = list_isobmff_boxes(b, minf->payload, minf->end);
      stbl = first_child(minf_children, "stbl");
    }
    if (!stbl) {
      issues.push_back(fmt::format("mp4.trak{}_missing_sample_table", tracks));
      lowered = true;
      continue;
    }
    bool cancelled = false;
    const auto track_issues =
        check_track(b, list_isobmff_boxes(b, stbl->payload, stbl->end), mdats, fragmented, totals, cancel, cancelled);
    if (cancelled) return cancelled_report(kIso);
    for (const std::string& t : track_issues) issues.push_back(fmt::format("mp4.trak{}.{}", tracks, t));
    if (!track_issues.empty()) lowered = true;
  }
  issues.push_back(fmt::format("mp4.tracks:{}", tracks));
  if (fragmented) issues.push_back("mp4.fragmented:moof_samples_not_checked");
  if (totals.checked > 0) issues.push_back(fmt::format("mp4.chunks_inside_mdat:{}/{}", totals.inside, totals.checked));
  if (totals.beyond > 0) {
    issues.push_back(fmt::format("mp4.chunks_beyond_eof:{}/{}", totals.beyond, totals.checked));
    lowered = true;
  }
  if (totals.outside > 0) {
    issues.push_back(fmt::format("mp4.chunks_outside_mdat:{}/{}", totals.outside, totals.checked));
    lowered = true;
  }
  if (tracks == 0 && !fragmented) {
    issues.push_back("mp4.no_tracks");
    lowered = true;
  }
  // Applies only when chunks were checked, so a fragmented file with empty tables is not condemned
  // here.
  if (totals.checked > 0 && totals.inside == 0) {
    issues.push_back("mp4.no_chunk_inside_mdat");
    return verdict(IntegrityStatus::Invalid);
  }
  return verdict(lowered ? IntegrityStatus::PartiallyValid : IntegrityStatus::Validated);
}

}  // namespace vl::repair
