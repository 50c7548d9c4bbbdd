/*
 * Walks the chunks of a WAV file that may be damaged and records in one WavLayout where the
 * format, the samples, the junk and the tail lie. The walk starts behind the RIFF header, or at
 * the first marker it finds when that header is not there, and steps from chunk to chunk by their
 * declared sizes; where no chunk code stands, it scans forward for a known one. A last step
 * decides whether bytes left behind the samples are a tag, garbage or more audio. Both public
 * walkers run this same pass: one keeps the layout, the other the visits.
 */
#include "formats/media/wav_walk.h"

#include <algorithm>
#include <cstring>

#include "domain/bytes.h"
#include "formats/media/media_common.h"

namespace vl::formats::media {
namespace {


using Code = std::array<uint8_t, 4>;

constexpr std::array<const char*, 30> kKnownCodes = {
    "fmt ", "data", "LIST", "fact", "JUNK", "junk", "bext", "cue ", "smpl", "inst", "PEAK", "id3 ", "ID3 ", "iXML", "acid",
    "plst", "labl", "note", "cart", "DISP", "FLLR", "PAD ", "umid", "minf", "elm1", "regn", "ovwf", "ResU", "SyLp", "_PMX"};

// The lenient test, for places where a chunk is due: unknown codes pass as long as their four
// characters are plausible. The resynchronising scan uses known_code_at instead, because four such
// characters turn up by chance in junk.
bool valid_code_at(Bytes b, uint64_t at) {
  if (at + 4 > b.size()) return false;
  for (uint64_t i = 0; i < 4; ++i) {
    const uint8_t c = b[at + i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ' ')) {
      return false;
    }
  }
  return true;
}

// The resynchronising scan tests every position of what may be a whole file of junk: a
// position is one table look-up of its first byte and, past that, a compare of 4-byte words.
constexpr uint32_t code_word(const char* c) {
  // The first character goes in the lowest byte, the order le32 must read the file in for the
  // words to match: "data" becomes 0x61746164.
  return uint32_t{static_cast<uint8_t>(c[0])} | (uint32_t{static_cast<uint8_t>(c[1])} << 8) |
         (uint32_t{static_cast<uint8_t>(c[2])} << 16) | (uint32_t{static_cast<uint8_t>(c[3])} << 24);
}

constexpr std::array<uint32_t, kKnownCodes.size()> kKnownWords = [] {
  std::array<uint32_t, kKnownCodes.size()> words{};
  for (size_t i = 0; i < kKnownCodes.size(); ++i) words[i] = code_word(kKnownCodes[i]);
  return words;
}();

constexpr std::array<bool, 256> kKnownFirstBytes = [] {
  std::array<bool, 256> first{};
  for (const char* c : kKnownCodes) first[static_cast<uint8_t>(c[0])] = true;
  return first;
}();

bool known_code_at(Bytes b, uint64_t at) {
  if (at + 4 > b.size() || !kKnownFirstBytes[b[at]]) return false;
  const uint32_t word = le32(b, static_cast<size_t>(at));
  return std::find(kKnownWords.begin(), kKnownWords.end(), word) != kKnownWords.end();
}

// Has no bounds check; the caller must know that at + 4 lies within the bytes, as the walk does
// from its pos + 8 <= length condition.
Code code_at(Bytes b, uint64_t at) {
  Code c{};
  std::memcpy(c.data(), b.data() + at, 4);
  return c;
}

WavFormat read_format(Bytes b, uint64_t at) {
  const size_t p = static_cast<size_t>(at);
  return WavFormat{le16(b, p), le16(b, p + 2), le32(b, p + 4), le32(b, p + 8), le16(b, p + 12), le16(b, p + 14)};
}

bool all_zero(Bytes b, const ByteRange& r) {
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(r.start), b.begin() + static_cast<std::ptrdiff_t>(r.end),
                     [](uint8_t c) { return c == 0; });
}

}  // namespace

bool wav_format_is_sane(const WavFormat& f) {
  if (f.channels < 1 || f.channels > 64) return false;
  if (f.sample_rate < 1000 || f.sample_rate > 1'536'000) return false;
  if (f.format_tag == 0) return false;
  if (wav_pcm_like(f.format_tag) && (f.bits_per_sample < 1 || f.bits_per_sample > 64)) return false;
  return true;
}

bool wav_pcm_like(uint16_t tag) { return tag == 1 || tag == 3 || tag == 0xFFFE; }

// Bits are rounded up to whole bytes per sample: 2 channels of 12 bits give 2 * ((12 + 7) / 8) = 4
// bytes.
uint64_t wav_pcm_frame(const WavFormat& f) { return uint64_t{f.channels} * ((uint64_t{f.bits_per_sample} + 7) / 8); }

// For other tags this is block_align as stored, which wav_format_is_sane does not check, so it can
// be 0.
uint64_t wav_frame_unit(const WavFormat& f) { return wav_pcm_like(f.format_tag) ? wav_pcm_frame(f) : f.block_align; }

namespace {

// The list stops growing at kMaxListedJunk, while the count and the byte total go on, so
// junk_ranges can exceed junk.size().
void add_junk(WavLayout& l, ByteRange r) {
  if (l.junk.size() < kMaxListedJunk) l.junk.push_back(r);
  ++l.junk_ranges;
  l.junk_bytes += r.end - r.start;
}

template <class Visit>
Result<WavLayout> walk(Bytes b, const CancelFlag& cancel, Visit&& visit) {
  WavLayout l;
  const uint64_t length = b.size();
  CancelPoll poll(cancel);
  l.riff_wave = length >= 12 && bytes_equal(b, 0, "RIFF") && bytes_equal(b, 8, "WAVE");
  l.rf64 = bytes_equal(b, 0, "RF64") || bytes_equal(b, 0, "BW64");
  l.riff_size_ok = l.riff_wave && uint64_t{le32(b, 4)} + 8 == length;
  uint64_t pos = 0;
  if (l.riff_wave) {
    pos = 12;
  } else {
    // An RF64 or BW64 file comes this way too, as riff_wave needs "RIFF": its "WAVE" at offset 8
    // starts the walk at 12. A "fmt " hit starts on the chunk itself, since its header is still to
    // be read.
    const Bytes head = b.first(static_cast<size_t>(std::min<uint64_t>(length, 65'536)));
    if (const auto w = find_bytes(head, "WAVE", 0)) {
      pos = *w + 4;
    } else if (const auto f = find_bytes(head, "fmt ", 0)) {
      pos = *f;
    } else {
      const Bytes wide = b.first(static_cast<size_t>(std::min<uint64_t>(length, 1'048'576)));
      if (const auto d = find_bytes(wide, "data", 0); d && *d + 8 <= length) {
        l.data = ByteRange{*d + 8, length};
        l.data_size_wrong = true;
      }
      return l;
    }
  }
  auto next_chunk_offset = [&](uint64_t end, uint64_t size) {
    // An odd-sized chunk is owed a pad byte, but some files leave it out. With a chunk ending at
    // 49, the next is expected at 50; if no code reads there but one does at 49, the pad is
    // missing. When both read as codes, the padded position wins.
    if (size % 2 == 0 || end >= length) return end;
    const bool next_valid = end + 5 <= length && valid_code_at(b, end + 1);
    if (!next_valid && valid_code_at(b, end)) {
      ++l.missing_pad_bytes;
      return end;
    }
    return end + 1;
  };
  bool data_seen = false;
  WalkWindow window(b);
  while (pos + 8 <= length) {
    VL_TRY_STATUS(poll.step());
    window.at(pos);
    if (valid_code_at(b, pos)) {
      const uint64_t size = le32(b, static_cast<size_t>(pos + 4));
      const uint64_t end = pos + 8 + size;
      if (bytes_equal(b, pos, "data")) {
        if (!data_seen) {
          data_seen = true;
          // A size that is zero, all ones or past the end says nothing usable, so the samples run
          // to the end of the file and the walk stops.
          if (end > length || size == 0 || size == 0xFFFFFFFFu) {
            l.data = ByteRange{pos + 8, length};
            l.data_size_wrong = true;
            const uint64_t form = l.riff_wave ? le32(b, 4) : 0;
            // The loss is reported when the RIFF size also covers the declared chunk. With data
            // ending at 1044, a RIFF size of 1036 and 544 bytes present, 500 are missing.
            if (end > length && size != 0xFFFFFFFFu && form != 0 && form != 0xFFFFFFFFu && form + 8 >= end) {
              l.data_missing_bytes = end - length;
            }
            break;
          }
          l.data = ByteRange{pos + 8, end};
          pos = next_chunk_offset(end, size);
        } else {
          // The first data chunk wins; a later one is junk, header included, clipped to the file's
          // end.
          const uint64_t stop = std::min(end, length);
          add_junk(l, ByteRange{pos, stop});
          pos = stop + (size & 1);
        }
        continue;
      }
      if (end > length) {
        l.truncated_chunk = true;
        l.truncated_code = code_at(b, pos);
        l.trailing_garbage = ByteRange{pos, length};
        break;
      }
      if (bytes_equal(b, pos, "fmt ")) {
        // The first chunk with the 16 bytes read_format needs is kept; shorter or repeated ones
        // are stepped over uncounted.
        if (size >= 16 && !l.format) l.format = WavFormatChunk{pos + 8, end, read_format(b, pos + 8)};
      } else {
        ++(data_seen ? l.chunks_after_data : l.chunks_before_data);
        visit(WavChunkRef{pos + 8, end, code_at(b, pos)}, data_seen);
      }
      pos = next_chunk_offset(end, size);
      continue;
    }
    // Resynchronise on the next known chunk code.
    std::optional<uint64_t> found;
    for (uint64_t q = pos + 1; q + 8 <= length; ++q) {
      VL_TRY_STATUS(poll.step());
      window.at(q);
      if (!known_code_at(b, q)) continue;
      // A data chunk is accepted whatever its size, because the loop above copes with bad ones;
      // another code must fit in the file, which weeds out chance matches.
      if (bytes_equal(b, q, "data") || q + 8 + le32(b, static_cast<size_t>(q + 4)) <= length) {
        found = q;
        break;
      }
    }
    if (!found) {
      l.trailing_garbage = ByteRange{pos, length};
      break;
    }
    add_junk(l, ByteRange{pos, *found});
    pos = *found;
  }
  if (l.data && l.trailing_garbage) {
    const ByteRange tail = *l.trailing_garbage;
    const uint64_t tail_len = tail.end - tail.start;
    const bool tag = tail_len >= 3 && (bytes_equal(b, tail.start, "ID3") || bytes_equal(b, tail.start, "TAG"));
    // After an odd-sized data chunk the walk stepped over the pad byte the chunk is owed: with
    // no chunk behind it, that byte is no pad but one more sample byte, and the tail starts
    // right behind the data all the same.
    const bool odd_data = (l.data->end - l.data->start) % 2 == 1;
    const bool behind_data = tail.start == l.data->end || (odd_data && tail.start == l.data->end + 1);
    // The tail starts exactly where the RIFF size ends the form, so it was appended later and is
    // not audio. A tag there also makes the RIFF size correct, though it differs from the file
    // length.
    if (l.riff_wave && tail.start == uint64_t{le32(b, 4)} + 8) {
      if (tag) {
        l.trailing_tag = tail;
        l.trailing_garbage.reset();
        l.riff_size_ok = true;
      }
    } else if (!all_zero(b, tail) && l.chunks_after_data == 0 && behind_data && !l.truncated_chunk && !tag &&
               !(tail_len >= 4 && bytes_equal(b, tail.start, "LIST"))) {
      // The audio a too-small size field left out.
      l.data->end = tail.end;
      // With data at 44 to 1044 and a tail to 5044, the samples now run from 44 to 5044.
      l.data_size_wrong = true;
      l.trailing_garbage.reset();
    }
  }
  return l;
}

}  // namespace

Result<WavLayout> walk_wav_chunks(Bytes b, const CancelFlag& cancel) {
  return walk(b, cancel, [](const WavChunkRef&, bool) {});
}

// Visits happen during the walk, before the tail is judged, and leave out the format, data and
// junk ranges.
Status for_each_wav_chunk(Bytes b, const CancelFlag& cancel, const WavChunkVisitor& visit) {
  VL_TRY_STATUS(walk(b, cancel, visit));
  return {};
}

}  // namespace vl::formats::media
