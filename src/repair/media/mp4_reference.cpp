/*
 * Rebuilds a damaged MP4 whose own movie box is absent or cannot be mended, taking codec settings,
 * timing and track boxes from a reference file. The reference is read first. The damaged media
 * data is then walked byte by byte into video access units and the gaps between them, and the gaps
 * are measured as PCM or AAC audio. One parser carries the parameter sets and stream state through
 * the walk, and the later checks rely on what it gathered. The kept frames must start at a
 * keyframe, read with the parameter sets and, for AAC, agree in length with the sound. The result
 * is described as pieces: new header, an untouched range of damaged bytes, new movie box.
 */
#include "repair/media/mp4_reference.h"
#include "repair/media/mp4_repair.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "domain/text.h"
#include "formats/media/media_common.h"
#include "formats/media/mp4_aac.h"
#include "formats/validate/media.h"
#include "repair/media/mp4_writer.h"

namespace vl::repair::media {

using formats::Bytes;
using formats::find_bytes;
using formats::media::AacFrameProbe;
using formats::media::AccessUnit;
using formats::media::AccessUnitRun;
using formats::media::Buffer;
using formats::media::CancelPoll;
using formats::media::ChunkRef;
using formats::media::CttsEntry;
using formats::media::EditEntry;
using formats::media::FourCC;
using formats::media::MoovInfo;
using formats::media::Mp4Box;
using formats::media::Mp4Parse;
using formats::media::Mp4Track;
using formats::media::NalStreamParser;
using formats::media::PocKind;
using formats::media::SampleSizes;
using formats::media::SampleStartProbe;
using formats::media::SampleTables;
using formats::media::SttsEntry;
using formats::media::TopLevelBox;
using formats::media::WalkWindow;
using formats::media::analyze_mp4_tracks;
using formats::media::build_mp4_layout;
using formats::media::check_media_input_size;
using formats::media::exact_aac_run;
using formats::media::find_audio_specific_config;
using formats::media::first_child;
using formats::media::first_sample_entry;
using formats::media::fourcc;
using formats::media::is_sample_start;
using formats::media::new_nal_stream_parser;
using formats::media::open_aac_decoder;
using formats::media::put_bytes;
using formats::media::read_child_boxes;
using formats::media::scale_exact;
using formats::media::scan_aac_frames;
using formats::validate_isobmff;

namespace {

// Offset of a visual sample entry's child boxes: the box header and its 78 bytes of fields.
constexpr uint64_t kVisualEntryFields = 86;
// The smallest "oversized sample" threshold and the smallest 4-byte NAL length limit.
constexpr uint64_t kMinSampleThreshold = 65'536;
constexpr uint64_t kMinMaxNal4 = 1'048'576;

// What the walk needs to know about the reference's video track. frame_duration is in that track's
// timescale units, and max_sample_size stays 0 when the reference lists no sample sizes, which
// leaves the limits derived from it at their fixed minimums.
struct VideoReference {
  size_t track_index = 0;
  FourCC codec{};
  bool hevc = false;
  uint32_t length_size = 4;
  std::vector<std::vector<uint8_t>> parameter_sets;
  uint32_t frame_duration = 0;
  uint32_t max_sample_size = 0;
};

// The parameter sets and length size of an avcC or hvcC payload.
bool parse_codec_config(Bytes p, bool hevc, VideoReference& v) {
  // Reads count entries, each a 16-bit big-endian length followed by that many bytes, and moves
  // the caller's pos past them. Entries read before a failure stay in v, so a caller must discard
  // v when this returns false, as choose_video_track does.
  auto read_entries = [&](uint64_t& pos, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      if (pos + 2 > p.size()) return false;
      const uint64_t n = be16(p, static_cast<size_t>(pos));
      pos += 2;
      if (pos + n > p.size()) return false;
      v.parameter_sets.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(pos), p.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
    }
    return true;
  };
  if (!hevc) {
    // Seven bytes cover the fixed fields and the first set count at index 5, so the indexing below
    // stays in range. The leading byte is the avcC version.
    if (p.size() < 7 || p[0] != 1) return false;
    // The two low bits hold the length size minus one: 0xFF gives 3 + 1 = 4 bytes per NAL length.
    v.length_size = (p[4] & 3u) + 1;
    uint64_t pos = 6;
    // The low five bits count the sequence parameter sets, so 0xE1 means one. The picture
    // parameter sets follow with a count byte of their own, whose position depends on how long the
    // sequence sets were.
    if (!read_entries(pos, p[5] & 0x1Fu)) return false;
    if (pos >= p.size()) return false;
    const uint64_t pps = p[pos++];
    return read_entries(pos, pps);
  }
  // An hvcC payload has 23 fixed bytes, the last of which counts the arrays that follow. Each
  // array opens with a type byte and a 16-bit entry count, which is why the count is read at pos +
  // 1 and pos then moves by 3.
  if (p.size() < 23) return false;
  v.length_size = (p[21] & 3u) + 1;
  uint64_t pos = 23;
  for (uint32_t a = 0; a < p[22]; ++a) {
    if (pos + 3 > p.size()) return false;
    const uint64_t count = be16(p, static_cast<size_t>(pos + 1));
    pos += 3;
    if (!read_entries(pos, count)) return false;
  }
  return true;
}

// Takes the first video track whose sample entry and codec configuration both parse. A track that
// fails a step is passed over rather than ending the search, so a later track can still be chosen.
// Nothing is returned when no H.264 or H.265 track qualifies.
std::optional<VideoReference> choose_video_track(Bytes ref, const std::vector<Mp4Track>& tracks) {
  for (size_t i = 0; i < tracks.size(); ++i) {
    const Mp4Track& t = tracks[i];
    if (t.handler != fourcc("vide")) continue;
    const auto entry = first_sample_entry(ref, t.stsd.payload_start, t.stsd.end);
    if (!entry) continue;
    const bool avc = entry->fourcc == fourcc("avc1") || entry->fourcc == fourcc("avc3");
    const bool hevc = entry->fourcc == fourcc("hev1") || entry->fourcc == fourcc("hvc1");
    if (!avc && !hevc) continue;
    // The child boxes follow the fixed visual fields, so the search begins 86 bytes into the
    // entry. Starting earlier would read width, height and the like as box headers.
    const auto children = read_child_boxes(ref, entry->start + kVisualEntryFields, entry->end);
    const auto config = first_child(children, hevc ? fourcc("hvcC") : fourcc("avcC"));
    if (!config) continue;
    VideoReference v;
    v.track_index = i;
    v.codec = entry->fourcc;
    v.hevc = hevc;
    const Bytes payload = ref.subspan(static_cast<size_t>(config->payload_start),
                                      static_cast<size_t>(config->end - config->payload_start));
    // The stored two-bit value could give a length size of 3. It is refused here, so later code
    // sees just 1, 2 or 4, and the choice of max_nal in read_reference relies on that.
    if (!parse_codec_config(payload, hevc, v) || v.length_size == 3) continue;
    return v;
  }
  return std::nullopt;
}

// ---- Audio of the rebuild ----

struct PcmAudioLayout {
  size_t track_index = 0;
  FourCC fourcc{};
  uint64_t bytes_per_frame = 0;
  SampleSizes sizes;
  uint32_t frame_duration = 1;
};

// Decides how gaps are treated: Pcm is cut by frame size, Aac is measured with a decoder,
// Undecodable is reported as dropped, and None means the reference has no sound track.
enum class AudioKind : uint8_t { None, Pcm, Aac, Undecodable };

// The plan for the first sound track of the reference. Which fields carry meaning depends on kind:
// pcm and the chunk fields for Pcm, aac for Aac, and text, the codec's name for the report, for
// Undecodable. track_index means nothing while kind is None.
struct AudioMode {
  AudioKind kind = AudioKind::None;
  size_t track_index = 0;
  PcmAudioLayout pcm;
  uint64_t chunk_cap = 0;
  bool aligned_chunks = false;
  uint64_t chunk_bytes = 0;
  std::optional<AacFrameProbe> aac;
  std::string text;
};

// Works out the byte size of one PCM frame from the sample entry. Returns nothing for a codec
// outside the list, a truncated entry, an implausible frame size or a track with varying sample
// sizes; the caller then tries AAC.
std::optional<PcmAudioLayout> pcm_audio_layout(Bytes ref, const Mp4Track& track, size_t index) {
  const auto entry = first_sample_entry(ref, track.stsd.payload_start, track.stsd.end);
  if (!entry) return std::nullopt;
  static constexpr FourCC kPcm[] = {fourcc("NONE"), fourcc("raw "), fourcc("twos"), fourcc("sowt"),
                                    fourcc("lpcm"), fourcc("fl32"), fourcc("fl64"), fourcc("in24"),
                                    fourcc("in32"), fourcc("ipcm"), fourcc("fpcm")};
  if (std::find(std::begin(kPcm), std::end(kPcm), entry->fourcc) == std::end(kPcm)) return std::nullopt;
  const uint64_t e = entry->start;
  const uint64_t size = entry->end - entry->start;
  if (size < 28 || entry->end > ref.size()) return std::nullopt;
  // Offsets count from the start of the box, header included. The version at 16 decides where the
  // frame size stands: version 1 stores it directly at 44, version 2 gives bytes and frames per
  // packet at 64 and 68, and other versions need it computed from channels and bits.
  const uint16_t version = be16(ref, static_cast<size_t>(e + 16));
  uint64_t bpf = 0;
  if (version == 1) {
    if (size < 48) return std::nullopt;
    bpf = be32(ref, static_cast<size_t>(e + 44));
  } else if (version == 2) {
    if (size < 72) return std::nullopt;
    // The divisor is raised to at least 1 so that a stored zero does not divide by zero.
    bpf = be32(ref, static_cast<size_t>(e + 64)) / std::max<uint32_t>(1, be32(ref, static_cast<size_t>(e + 68)));
  } else {
    uint64_t bits = be16(ref, static_cast<size_t>(e + 26));
    // For these codecs the name itself fixes the sample width, so it overrides the bits field of
    // the entry.
    if (entry->fourcc == fourcc("fl64")) bits = 64;
    if (entry->fourcc == fourcc("fl32") || entry->fourcc == fourcc("in32")) bits = 32;
    if (entry->fourcc == fourcc("in24")) bits = 24;
    // Channels times whole bytes per sample: 2 channels of 16 bits give 2 * ((16 + 7) / 8) = 4,
    // and 2 channels of 24 bits give 6.
    bpf = uint64_t{be16(ref, static_cast<size_t>(e + 24))} * ((bits + 7) / 8);
  }
  // A zero frame size would later be used as a divisor and a step, so it must not get past this
  // point. The upper bound of 4096 also turns away sizes read from a broken entry.
  if (bpf < 1 || bpf > 4096 || !track.tables.sizes.is_constant) return std::nullopt;
  PcmAudioLayout l;
  l.track_index = index;
  l.fourcc = entry->fourcc;
  l.bytes_per_frame = bpf;
  l.sizes = track.tables.sizes;
  l.frame_duration = std::max<uint32_t>(dominant_sample_delta(track.tables.stts), 1);
  return l;
}

// Looks at the first sound track alone and tries PCM before AAC. Whatever cannot be cut or decoded
// becomes Undecodable, so the rebuild goes on without sound instead of failing.
AudioMode prepare_reference_audio(Bytes ref, const std::vector<Mp4Track>& tracks) {
  AudioMode mode;
  const auto index = next_sound_track(tracks, 0);
  if (!index) return mode;
  mode.track_index = *index;
  const Mp4Track& track = tracks[*index];
  if (auto pcm = pcm_audio_layout(ref, track, *index)) {
    mode.kind = AudioKind::Pcm;
    uint64_t largest = 0, g = 0;
    for (const auto& c : track.tables.chunks) {
      // Since gcd(0, n) is n, g starts from the first chunk. Chunks of 1024, 1024 and 512 frames
      // give largest = 1024 and g = 512; a track without chunks leaves both at 0.
      largest = std::max<uint64_t>(largest, c.samples);
      g = std::gcd(g, uint64_t{c.samples});
    }
    const uint64_t max_chunk = pcm->bytes_per_frame * largest;
    // Limits how much of an unbounded last gap is taken as sound: four times the reference's
    // largest chunk. With 4-byte frames and 1024 frames in that chunk the cap is 16,384 bytes. A
    // product that overflows becomes the largest 64-bit value, which amounts to no cap.
    mode.chunk_cap = checked_mul(4, max_chunk).value_or(~uint64_t{0});
    // With g = 1 the chunk step would equal the frame step, so the extra pass in walk_media is
    // skipped. With g = 512 and 4-byte frames, the walk first looks for video at multiples of 2048
    // bytes.
    mode.aligned_chunks = g > 1;
    mode.chunk_bytes = pcm->bytes_per_frame * g;
    mode.pcm = std::move(*pcm);
    return mode;
  }
  const auto entry = first_sample_entry(ref, track.stsd.payload_start, track.stsd.end);
  if (entry && entry->fourcc == fourcc("mp4a") && entry->end <= ref.size()) {
    const auto asc = find_audio_specific_config(
        ref.subspan(static_cast<size_t>(entry->start), static_cast<size_t>(entry->end - entry->start)));
    if (asc) {
      if (auto probe = open_aac_decoder(*asc)) {
        mode.kind = AudioKind::Aac;
        mode.aac = std::move(probe);
        return mode;
      }
    }
  }
  // Reached when the codec is neither listed PCM nor mp4a with a configuration that opens a
  // decoder. An mp4a entry that got this far is reported as "aac".
  mode.kind = AudioKind::Undecodable;
  if (entry) {
    mode.text = fourcc_text(entry->fourcc);
    if (mode.text == "mp4a") mode.text = "aac";
  }
  return mode;
}

// The gaps whose audio is decoded ahead at once.
constexpr size_t kGapsPrefetched = 128;

// The outcome of measuring the gaps. When tables is set, chunk_ends[i] is the byte offset just
// past tables->chunks[i], and the main rebuild uses it to widen the kept media range. When tables
// is empty, chunk_ends is empty too.
struct GapAudio {
  std::optional<SampleTables> tables;
  std::optional<std::string> action;
  std::vector<uint64_t> chunk_ends;
};

// Turns the gaps into one audio track, with one chunk per gap that yields sound. Failing to find
// audio is an action string, not an error; errors come from the AAC calls, which take the cancel
// flag.
[[nodiscard]] Result<GapAudio> collect_gap_audio(AudioMode& mode, const std::vector<Mp4Track>& tracks, const std::vector<GapRange>& gaps,
                                   Bytes damaged, bool leading_gap_usable, uint64_t first_video_start,
                                   const CancelFlag& cancel) {
  GapAudio out;
  // A gap after the first walked frame counts even if that frame was later dropped before the
  // first keyframe. A gap ahead of all walked frames counts only when a real mdat header was
  // found, since otherwise it may hold bytes that are not media, and when it ends no later than
  // the first kept frame.
  auto used = [&](const GapRange& g) { return g.after_first_frame || (leading_gap_usable && g.end <= first_video_start); };
  switch (mode.kind) {
    case AudioKind::Pcm: {
      SampleTables t;
      uint64_t total = 0;
      const uint64_t bpf = mode.pcm.bytes_per_frame;
      for (const auto& g : gaps) {
        if (!used(g)) continue;
        uint64_t length = g.end - g.start;
        // A gap with no video after it runs to the end of the media and may hold other data, so it
        // is cut to chunk_cap. The inner max leaves room for at least one frame when the cap is 0.
        if (!g.next_found) length = std::min(length, std::max(mode.chunk_cap, bpf));
        if (length < bpf) continue;
        // Division drops a partial frame: 10 bytes of 4-byte frames give 2 frames, and the last 2
        // bytes belong to no sample. The count is also held to what a 32-bit chunk field can
        // carry.
        const uint64_t frames = std::min<uint64_t>(length / bpf, 0xFFFFFFFFu);
        if (g.start + frames * bpf > damaged.size()) continue;
        t.chunks.push_back(ChunkRef{g.start, static_cast<uint32_t>(frames), 1});
        out.chunk_ends.push_back(g.start + frames * bpf);
        total += frames;
      }
      if (total == 0) {
        out.action = "mp4.audio_not_found";
        break;
      }
      // One entry covers the whole track because PCM frames all last equally long. Its count field
      // has 32 bits, so it is clamped, while sample_count keeps the full total.
      t.stts.push_back(SttsEntry{static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFFu)), mode.pcm.frame_duration});
      t.sizes = mode.pcm.sizes;
      t.sample_count = total;
      out.tables = std::move(t);
      out.action = fmt::format("mp4.audio_samples_recovered:{} ({})", total, fourcc_text(mode.pcm.fourcc));
      break;
    }
    case AudioKind::Aac: {
      SampleTables t;
      uint64_t unaligned = 0;
      // Each gap's audio is measured in its own range. Its frames are mostly those the walk
      // measured, and the trials of their own lengths were made then; the one new trial of a
      // gap of more than one frame is mostly its first frame's, which reaches the gap's end:
      // those are decoded ahead, side by side, for the gaps about to be measured.
      std::vector<formats::media::AacChainRange> ranges;
      // Holds the used gaps in the same order as the loop below visits them, so measured indexes
      // both. The two filters must stay identical.
      for (const auto& g : gaps) {
        if (used(g)) ranges.push_back({g.start, g.end, g.end});
      }
      size_t measured = 0;
      for (const auto& g : gaps) {
        if (!used(g)) continue;
        // Runs at the start of each batch. With 300 used gaps it fires at 0, 128 and 256, and the
        // last batch takes the remaining 44.
        if (measured % kGapsPrefetched == 0) {
          formats::media::prefetch_aac_first_trials(
              *mode.aac, damaged,
              std::span(ranges).subspan(measured, std::min(kGapsPrefetched, ranges.size() - measured)));
        }
        ++measured;
        std::vector<uint32_t> sizes;
        if (g.next_found) {
          // A gap closed by a video frame must be filled by whole AAC frames from end to end. One
          // that is not counts as unaligned, except ahead of the first walked frame, where stray
          // bytes are tolerated and the gap is just skipped.
          VL_TRY(auto run, exact_aac_run(*mode.aac, damaged, g.start, g.end, cancel));
          if (!run) {
            if (g.after_first_frame) ++unaligned;
            continue;
          }
          sizes = std::move(*run);
        } else {
          // An open last gap has no known end to fit, so the frames found from its start are taken
          // and the remainder is left out.
          VL_TRY(auto scan, scan_aac_frames(*mode.aac, damaged, g.start, g.end, cancel));
          if (scan.sizes.empty()) continue;
          sizes = std::move(scan.sizes);
        }
        uint64_t bytes = 0;
        for (uint32_t s : sizes) bytes += s;
        t.chunks.push_back(ChunkRef{g.start, static_cast<uint32_t>(sizes.size()), 1});
        out.chunk_ends.push_back(g.start + bytes);
        t.sizes.table.insert(t.sizes.table.end(), sizes.begin(), sizes.end());
      }
      // A single unaligned gap drops the whole audio track, because leaving out its sound would
      // pull all later audio out of step with the video. Clearing chunk_ends keeps the media range
      // from being stretched for a track that will not exist.
      if (unaligned > 0) {
        out.action = fmt::format("mp4.audio_dropped:aac_unaligned:{}", unaligned);
        out.chunk_ends.clear();
        break;
      }
      if (t.sizes.table.empty()) {
        out.action = "mp4.audio_not_found";
        break;
      }
      const uint64_t frames = t.sizes.table.size();
      // All frames get the reference's most common duration. It is raised to at least 1 because an
      // empty time table yields 0.
      t.stts.push_back(SttsEntry{static_cast<uint32_t>(std::min<uint64_t>(frames, 0xFFFFFFFFu)),
                                 std::max<uint32_t>(dominant_sample_delta(tracks[mode.track_index].tables.stts), 1)});
      t.sample_count = frames;
      out.tables = std::move(t);
      out.action = fmt::format("mp4.audio_frames_recovered:{} (aac)", frames);
      break;
    }
    case AudioKind::Undecodable: out.action = "mp4.audio_dropped:" + mode.text; break;
    case AudioKind::None: {
      // Without a sound track the gaps hold nothing that can be named, so their size is reported.
      // Bytes before the first kept frame and an open tail are not counted.
      uint64_t skipped = 0;
      for (const auto& g : gaps) {
        if (g.next_found && g.start >= first_video_start) skipped += g.end - g.start;
      }
      if (skipped > 0) out.action = fmt::format("mp4.skipped_unrecognized_bytes:{}", skipped);
      break;
    }
  }
  return out;
}

// Wraps the text in quotes and puts a backslash before quotes and backslashes, so a list of issues
// can be split again: a"b becomes "a\"b".
std::string quoted_issue(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Makes a code printable: bytes are converted to UTF-8 and outer blanks trimmed, so "raw " becomes
// "raw". A code made up of blanks gives an empty string.
std::string fourcc_text(const FourCC& code) {
  std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(code.data()), 4));
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Adds up the sample counts per delta and returns the delta with the largest sum. Entries of 10 x
// 1001, 3 x 1000 and 5 x 1001 give 1001 with 15 samples. An empty table returns 0, which callers
// must refuse or raise to 1.
uint32_t dominant_sample_delta(const std::vector<SttsEntry>& stts) {
  // The sums stay in order of first appearance, with the map giving each delta's place. Iterating
  // the map instead would break ties by the smallest delta.
  std::vector<std::pair<uint32_t, uint64_t>> sums;
  std::map<uint32_t, size_t> where;
  for (const auto& e : stts) {
    auto [it, added] = where.try_emplace(e.delta, sums.size());
    if (added) sums.emplace_back(e.delta, 0);
    sums[it->second].second += e.count;
  }
  uint32_t best = 0;
  uint64_t best_sum = 0;
  bool any = false;
  for (const auto& [delta, sum] : sums) {
    // The strict comparison lets the delta seen first win a tie. The any flag lets the first delta
    // be taken even when its sum is 0.
    if (!any || sum > best_sum) {
      best = delta;
      best_sum = sum;
      any = true;
    }
  }
  return best;
}

Result<MediaDataSpan> locate_media_data(Bytes d, const CancelFlag& cancel) {
  VL_TRY(auto layout, build_mp4_layout(d, cancel));
  return locate_media_data(d, layout);
}

// Finds the media bytes in three attempts: an mdat among the parsed boxes, the bare name "mdat"
// within the first 1 MiB, and finally whatever follows the leading filler and file-type boxes. The
// last is called Headerless, or Missing when nothing remains.
MediaDataSpan locate_media_data(Bytes d, const formats::media::Mp4Layout& layout) {
  const auto& boxes = layout.boxes;
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (boxes[i].fourcc != fourcc("mdat")) continue;
    // The declared end of an mdat is believed only when another mdat, moov or moof comes after it.
    // Otherwise the range runs to the end of the file, so a size that was never filled in does not
    // cut the media short.
    const bool followed = std::any_of(boxes.begin() + static_cast<std::ptrdiff_t>(i + 1), boxes.end(), [](const TopLevelBox& b) {
      return b.fourcc == fourcc("mdat") || b.fourcc == fourcc("moov") || b.fourcc == fourcc("moof");
    });
    return MediaDataSpan{boxes[i].start + boxes[i].header_len, followed ? boxes[i].end : d.size(), MediaDataKind::MdatFound};
  }
  const Bytes head = d.first(static_cast<size_t>(std::min<uint64_t>(d.size(), 1'048'576)));
  if (const auto p = find_bytes(head, "mdat", 4)) {
    const uint64_t start = *p - 4;
    // The box begins 4 bytes before its name, with the size field. A size of 1 announces a 64-bit
    // size after the name, so a name at offset 44 puts the data at 48, or at 56 with the long
    // header.
    const uint64_t header = be32(d, static_cast<size_t>(start)) == 1 ? 16 : 8;
    if (start + header <= d.size()) return MediaDataSpan{start + header, d.size(), MediaDataKind::MdatFound};
  }
  uint64_t start = 0;
  for (const auto& b : boxes) {
    if (b.fourcc != fourcc("wide") && b.fourcc != fourcc("skip") && b.fourcc != fourcc("free") && b.fourcc != fourcc("ftyp")) {
      break;
    }
    start = b.end;
  }
  return MediaDataSpan{start, d.size(), start < d.size() ? MediaDataKind::Headerless : MediaDataKind::Missing};
}

// Derives how far each frame is shown from its decode position. Picture order counts restart at
// each Reset, so each run is sorted by itself: counts 0, 6, 2, 4 are shown in decode order 0, 2,
// 3, 1, which gives the offsets 0, 2, -1, -1 and a shift of 1. Returns nothing when the order
// cannot be told.
std::optional<CompositionOrder> rebuild_composition_order(const std::vector<AccessUnit>& units) {
  CompositionOrder order;
  order.offsets.resize(units.size());
  size_t run_start = 0;
  while (run_start < units.size()) {
    // The run takes its first unit without looking at its kind, so the loop advances even when the
    // stream does not begin with a Reset.
    size_t run_end = run_start + 1;
    while (run_end < units.size() && units[run_end].poc_kind != PocKind::Reset) ++run_end;
    std::vector<std::pair<int64_t, size_t>> pocs;
    for (size_t i = run_start; i < run_end; ++i) {
      if (units[i].poc_kind == PocKind::Unknown) return std::nullopt;
      pocs.emplace_back(units[i].poc, i - run_start);
    }
    std::sort(pocs.begin(), pocs.end());
    for (size_t j = 0; j < pocs.size(); ++j) {
      // Two frames of one run with the same count leave their order open, so no order is given for
      // the whole track instead of a guess. After sorting, duplicates are neighbours.
      if (j > 0 && pocs[j].first == pocs[j - 1].first) return std::nullopt;
      const size_t decode = run_start + pocs[j].second;
      order.offsets[decode] = static_cast<int64_t>(run_start + j) - static_cast<int64_t>(decode);
    }
    run_start = run_end;
  }
  // The shift is the furthest any frame is shown ahead of its decode position. Adding it to all
  // offsets makes them non-negative.
  for (int64_t o : order.offsets) order.shift = std::max(order.shift, -o);
  return order;
}

// Writes one entry per frame, in media time units. The offsets 0, 2, -1, -1 with shift 1 and a
// frame duration of 1001 become 1001, 3003, 0 and 0.
std::vector<CttsEntry> composition_offsets_to_ctts(const std::vector<int64_t>& offsets, int64_t shift,
                                                   uint32_t frame_duration) {
  std::vector<CttsEntry> out;
  out.reserve(offsets.size());
  for (int64_t o : offsets) {
    // |o + shift| stays below the unit count, so the product fits 64 bits.
    const int64_t v = (o + shift) * int64_t{frame_duration};
    // The table field has 32 bits, so the value is held to the signed range and stored as its bit
    // pattern.
    const int64_t clamped = std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
    out.push_back(CttsEntry{1, static_cast<uint32_t>(static_cast<int32_t>(clamped))});
  }
  return out;
}

namespace {

// The last step of a rebuild: the new file must pass the structure check. Judged from the
// check's report of the written file.
[[nodiscard]] Result<std::vector<std::string>> judge_rebuilt_structure(const ValidationReport& report,
                                                                       const CancelFlag& cancel) {
  // An invalid result fails the rebuild and quotes the issues found. Any other status passes and
  // is named in the returned action, so a reader sees when the check stayed undecided.
  if (report.status == IntegrityStatus::Invalid) {
    std::string list;
    for (const auto& issue : report.issues) list += (list.empty() ? "" : ", ") + quoted_issue(issue);
    return fail(ErrorKind::InvalidData, "mp4.reference_repair_failed_validation: [" + list + "]");
  }
  // An Unknown status may just mean the check was interrupted, and cancellation must be told as
  // such, not as a result.
  if (report.status == IntegrityStatus::Unknown && cancel.is_cancelled()) return std::unexpected(cancelled_error());
  return std::vector<std::string>{"mp4.reference_result:" + std::string(integrity_status_name(report.status))};
}

// For a caller that holds the assembled file: runs the structure check and hands its report to the
// shared judgement.
[[nodiscard]] Result<std::vector<std::string>> judge_rebuilt_file(Bytes file, const CancelFlag& cancel) {
  return judge_rebuilt_structure(validate_isobmff(file, cancel), cancel);
}

// What the reference gives the rebuild: its movie, the video track to rebuild with its
// settings, and the audio the gaps between the frames may hold.
struct ReferenceSetup {
  Mp4Parse parsed;  // its movie box is there
  VideoReference video;
  AudioMode audio;
  uint64_t threshold = 0;  // the size above which a sample is taken for no sample
  uint64_t max_nal = 0;
  // Both accessors dereference the movie box without checking it. They may be called on a setup
  // that read_reference returned, which has made sure that the box and at least one track exist.
  const MoovInfo& moov() const { return *parsed.moov; }
  const Mp4Track& video_track() const { return parsed.moov->tracks[video.track_index]; }
};

// Checks the reference and derives the limits of the walk from it. The video track is settled
// first, because the limits and the list of dropped tracks depend on it.
[[nodiscard]] Result<ReferenceSetup> read_reference(Bytes reference, const CancelFlag& cancel,
                                                    std::vector<std::string>& actions) {
  ReferenceSetup setup;
  VL_TRY(setup.parsed, analyze_mp4_tracks(reference, cancel));
  const Mp4Parse& ref = setup.parsed;
  // A movie box with mvex keeps its samples in fragments, so its own tables would not describe
  // them, and the sizes and durations taken from them below would be missing.
  if (!ref.moov || ref.moov->tracks.empty() || ref.moov->has_mvex) {
    return fail(ErrorKind::InvalidData, "mp4.reference_invalid: the reference has no usable movie header (moov)");
  }
  const MoovInfo& moov = *ref.moov;
  actions.emplace_back("mp4.rebuilt_from_reference");
  auto chosen = choose_video_track(reference, moov.tracks);
  if (!chosen) {
    return fail(ErrorKind::NotSupported, "mp4.reference_video_unsupported: the reference has no H.264/H.265 video track");
  }
  VideoReference& video = setup.video = std::move(*chosen);
  const Mp4Track& vtrack = moov.tracks[video.track_index];
  video.frame_duration = dominant_sample_delta(vtrack.tables.stts);
  // Zero comes from an empty time table or one whose dominant delta is 0. All frames would then
  // fall on the same instant and the track would have no duration.
  if (video.frame_duration == 0) return fail(ErrorKind::InvalidData, "mp4.reference_invalid: video frame duration is zero");
  if (vtrack.tables.sizes.is_constant) {
    video.max_sample_size = vtrack.tables.sizes.constant_size;
  } else if (!vtrack.tables.sizes.table.empty()) {
    video.max_sample_size = *std::max_element(vtrack.tables.sizes.table.begin(), vtrack.tables.sizes.table.end());
  }
  // Twice the reference's largest sample, but at least 65,536: a largest sample of 20,000 bytes
  // gives 65,536, and one of 100,000 gives 200,000.
  setup.threshold = std::max<uint64_t>(kMinSampleThreshold, 2 * uint64_t{video.max_sample_size});
  // Lengths of 1 or 2 bytes are bounded by what the field can hold. With 4 bytes almost any
  // garbage would read as a length, so the limit is four times the largest sample, at least
  // 1,048,576: a largest sample of 500,000 bytes gives 2,000,000.
  setup.max_nal = video.length_size == 1   ? 255
                  : video.length_size == 2 ? 65'535
                                           : std::max<uint64_t>(kMinMaxNal4, 4 * uint64_t{video.max_sample_size});
  setup.audio = prepare_reference_audio(reference, moov.tracks);
  for (size_t i = 0; i < moov.tracks.size(); ++i) {
    // The audio track in use is not listed here, since collect_gap_audio reports its outcome,
    // including a codec that could not be decoded.
    if (i == video.track_index || (setup.audio.kind != AudioKind::None && i == setup.audio.track_index)) continue;
    actions.push_back("mp4.track_dropped:" + fourcc_text(moov.tracks[i].handler));
  }
  return setup;
}

// The damaged file's media data cut into the video frames the reference's settings decode and
// the gaps between them.
struct MediaWalk {
  // Both lists are in file order. Units and gaps do not overlap, as the walk moves one position
  // forward through the media and adds to one list or the other.
  std::vector<AccessUnit> units;
  std::vector<GapRange> gaps;
  bool truncated = false;  // the last frame ran past the media's end
};

// Where the next gaps between video samples probably begin, from the gap at pos on: the walk's
// own steps, with the next sample looked for byte by byte in place of the audio's measure. Only
// a guess at what to decode ahead, side by side: the walk still measures every gap itself, and
// a guess that is wrong costs only the trials it asked for.
constexpr size_t kGapsGuessedAhead = 128;
constexpr uint64_t kGapGuessSpan = 65'536;  // how far past a gap's start a next sample is looked for
// Returns ranges for the prefetch, starting with the gap at pos. It may stop early for many
// reasons, cancellation among them, because an incomplete list still leaves the walk's own result
// unchanged.
std::vector<formats::media::AacChainRange> guess_gaps_ahead(Bytes damaged, uint64_t pos, uint64_t media_end,
                                                            const NalStreamParser& parser, uint64_t threshold,
                                                            const CancelFlag& cancel) {
  std::vector<formats::media::AacChainRange> gaps;
  // Works on a copy, as reading samples changes the parser's state and the real walk has yet to
  // read the same bytes itself.
  NalStreamParser p = parser;
  uint64_t at = pos;
  while (gaps.size() < kGapsGuessedAhead && at < media_end && !cancel.is_cancelled()) {
    const SampleStartProbe probe{&p, damaged, media_end, threshold, &cancel};
    std::optional<uint64_t> next;
    const uint64_t stop = std::min(media_end, at + kGapGuessSpan);
    for (uint64_t c = at + 1; c + p.length_size < stop; ++c) {
      if (is_sample_start(probe, c)) {
        next = c;
        break;
      }
    }
    // The gap's audio ends where the next sample probably starts (or is looked for no further).
    gaps.push_back(formats::media::AacChainRange{at, media_end, next.value_or(stop)});
    // With no sample start in reach, where the next gap would begin is unknown, so this range is
    // the last.
    if (!next) break;
    at = *next;
    // Passes over the video samples up to the next gap. A run without units would not move at, so
    // the function returns there instead of looping.
    while (at < media_end && can_start_sample(p, damaged, at, media_end)) {
      const AccessUnitRun run = parse_access_units(p, damaged, at, media_end);
      if (run.units.empty() || run.truncated) return gaps;
      at = run.units.back().end;
    }
  }
  return gaps;
}

// At each position the walk either reads access units or records a gap up to the next probable
// sample start. On return the parser holds the parameter sets and flags collected from the stream,
// which the later checks read, so it must not be reset in between.
[[nodiscard]] Result<MediaWalk> walk_media(Bytes damaged, const MediaDataSpan& span, ReferenceSetup& setup,
                                           NalStreamParser& parser, const CancelFlag& cancel) {
  const VideoReference& video = setup.video;
  AudioMode& audio = setup.audio;
  struct ScanStep {
    bool aligned;
    uint64_t step;
  };
  // Search strides from coarse to fine. For PCM a video sample is expected where a whole number of
  // chunks or frames ends, so those places are tried first; the byte-by-byte pass is the last
  // resort for all kinds.
  std::vector<ScanStep> steps;
  if (audio.kind == AudioKind::Pcm) {
    if (audio.aligned_chunks) steps.push_back({true, audio.chunk_bytes});
    steps.push_back({true, audio.pcm.bytes_per_frame});
  }
  steps.push_back({false, 1});

  MediaWalk walk;
  const uint64_t media_end = span.end;
  uint64_t pos = span.start;
  CancelPoll poll(cancel);
  WalkWindow window(damaged);
  while (pos < media_end) {
    VL_TRY_STATUS(poll.step());
    window.at(pos);
    if (can_start_sample(parser, damaged, pos, media_end)) {
      // The attempt runs on a copy, which replaces the parser only when it produced frames. Bytes
      // that merely looked like a sample thus leave no trace in its state.
      NalStreamParser copy = parser;
      AccessUnitRun run = parse_access_units(copy, damaged, pos, media_end);
      if (!run.units.empty()) {
        parser = std::move(copy);
        walk.units.insert(walk.units.end(), run.units.begin(), run.units.end());
        pos = run.units.back().end;
        if (run.truncated) {
          walk.truncated = true;
          break;
        }
        continue;
      }
      // Not even one whole frame fits before the media's end, so the walk stops here without
      // recording a gap.
      if (run.truncated) {
        walk.truncated = true;
        break;
      }
    }
    // The probe holds a pointer to the parser and is made anew for each gap, so it judges
    // candidates with the state left by the latest frames.
    const SampleStartProbe probe{&parser, damaged, media_end, setup.threshold, &cancel};
    std::optional<uint64_t> next;
    if (audio.kind == AudioKind::Aac) {
      // The audio of this gap and of the gaps that probably follow, decoded ahead together.
      if (!formats::media::aac_frame_trial_known(*audio.aac, damaged, pos, media_end)) {
        // When the frame trial at pos is already known, an earlier batch has covered this gap.
        // Guessing again for each gap would repeat a search over up to 128 gaps.
        formats::media::prefetch_aac_chains(*audio.aac, damaged,
                                            guess_gaps_ahead(damaged, pos, media_end, parser, setup.threshold, cancel));
      }
      VL_TRY(auto skipped, skip_aac_to_video(*audio.aac, damaged, pos, media_end,
                                             [&](uint64_t at) { return is_sample_start(probe, at); }, cancel));
      next = skipped;
    }
    // Each stride searches to the end of the media before the next finer one is tried, so an
    // aligned match wins over an unaligned one even if it lies further on. When the AAC skip has
    // already found a sample, the loop does not run.
    for (size_t s = 0; !next && s < steps.size(); ++s) {
      // Starting at pos + 1 makes every gap at least one byte long, which guarantees that the
      // outer loop ends.
      for (uint64_t c = pos + 1; c + video.length_size < media_end; ++c) {
        VL_TRY_STATUS(poll.step());
        window.at(c);
        if (steps[s].aligned && (c - pos) % steps[s].step != 0) continue;
        if (is_sample_start(probe, c)) {
          next = c;
          break;
        }
      }
    }
    const uint64_t gap_end = next.value_or(media_end);
    // The third value records whether any frame was walked before this gap, the fourth whether a
    // video sample closes it. collect_gap_audio treats gaps differently by both.
    walk.gaps.push_back(GapRange{pos, gap_end, !walk.units.empty(), next.has_value()});
    pos = gap_end;
  }
  return walk;
}

// The frames the rebuilt track keeps: from the first keyframe on, refused when none match
// the reference.
[[nodiscard]] Status keep_from_first_keyframe(std::vector<AccessUnit>& units, bool truncated,
                                              const NalStreamParser& parser, std::vector<std::string>& actions) {
  if (truncated && !units.empty()) actions.emplace_back("mp4.incomplete_last_frame_dropped");
  // Frames whose own sequence header gives another picture size were recorded at another
  // resolution: none of them matches the reference's settings.
  if (units.empty() || parser.size_differs) {
    return fail(ErrorKind::InvalidData,
                "mp4.reference_incompatible: no video frames match the reference's codec settings (different camera, "
                "codec or resolution?)");
  }
  // Frames before the first keyframe refer to pictures that are not there, so the track starts at
  // the keyframe. If it is the sixth unit, k = 5 frames are removed and reported.
  const auto key = std::find_if(units.begin(), units.end(), [](const AccessUnit& u) { return u.keyframe; });
  if (key == units.end()) return fail(ErrorKind::InvalidData, "mp4.reference_incompatible: no keyframe found in the damaged file");
  if (const auto k = static_cast<size_t>(key - units.begin()); k > 0) {
    units.erase(units.begin(), key);
    actions.push_back(fmt::format("mp4.leading_frames_dropped:{}", k));
  }
  if (parser.sets_differ) actions.emplace_back("mp4.reference_parameter_sets_differ");
  return {};
}

// Frames whose slice headers do not read with the parameter sets in hand (the reference's, or
// those the stream carried) were coded with other settings: the access units are found all
// the same, since their first fields agree, but no decoder plays them with these sets. More
// than a share of the frames failing refuses the rebuild (frames coded with the sets in hand
// all read, and damage rarely leaves a frame found with a broken header).
constexpr uint64_t kMisfitShare = 4;  // a quarter
// Reads each frame as far as its first slice and judges the frame by that slice's header, so a
// frame counts as a misfit once at most.
[[nodiscard]] Status check_frames_fit_reference(Bytes damaged, const std::vector<AccessUnit>& units,
                                                const NalStreamParser& parser) {
  if (units.empty()) return {};
  uint64_t misfits = 0;
  for (const AccessUnit& u : units) {
    uint64_t pos = u.start;
    while (pos + parser.length_size < u.end) {
      uint64_t n = 0;
      // The NAL length is big-endian and length_size bytes wide: 00 00 01 2C gives 300. The loop
      // condition keeps these bytes inside the unit.
      for (uint32_t i = 0; i < parser.length_size; ++i) n = (n << 8) | damaged[static_cast<size_t>(pos + i)];
      pos += parser.length_size;
      // A zero length, or one that passes the unit's end, ends the reading of this unit without
      // counting it as a misfit. It also ensures that nal[0] exists below.
      if (n == 0 || n > u.end - pos) break;
      const Bytes nal = damaged.subspan(static_cast<size_t>(pos), static_cast<size_t>(n));
      // The NAL type sits in bits 1 to 6 of the first byte for HEVC and in the low five bits for
      // AVC: 0x26 gives HEVC type 19, and 0x65 gives AVC type 5.
      const uint8_t type = parser.hevc ? static_cast<uint8_t>((nal[0] >> 1) & 0x3Fu) : nal[0] & 0x1Fu;
      const bool slice = parser.hevc ? (type <= 9 || (type >= 16 && type <= 21)) : (type == 1 || type == 5);
      if (slice) {
        const bool fits = parser.hevc ? formats::media::hevc_slice_header_fits(parser, nal)
                                      : formats::media::avc_slice_header_fits(parser, nal);
        if (!fits) ++misfits;
        break;
      }
      pos += n;
    }
  }
  // Written as a product to avoid rounding: of 100 frames, 25 misfits give 100, which is not above
  // 100 and passes, while 26 are refused.
  if (misfits * kMisfitShare > units.size()) {
    return fail(ErrorKind::InvalidData,
                fmt::format("mp4.reference_incompatible: {} of {} video frames do not read with the reference's codec "
                            "settings (different camera or encoder settings?)",
                            misfits, units.size()));
  }
  return {};
}

// AAC frames are only taken where they fill the stretch between two video frames exactly, so
// the sound found lasts as long as the recording the frames came from: video and sound of a
// recording lie side by side, neither more than one of its runs (a chunk of sound, the frames
// between two chunks) ahead of the other, and frames dropped before the first keyframe keep
// their sound. Video that at the reference's frame rate lasts longer or shorter than that was
// recorded at another rate: the rebuild would play it at the wrong speed, out of step with its
// sound, and say it lasts what it does not.
[[nodiscard]] Status check_timing_fits_reference(const std::vector<AccessUnit>& units, uint64_t dropped_leading,
                                                 const ReferenceSetup& setup, const SampleTables& audio) {
  // Just AAC is compared, since its frames were measured by a decoder. PCM lengths are merely gap
  // sizes divided by the frame size and prove nothing about the recording's duration.
  if (units.empty() || audio.stts.empty() || setup.audio.kind != AudioKind::Aac) return {};
  // Timescales of 0 are raised to 1 so that the divisions below stay finite.
  const double video_scale = std::max<uint32_t>(setup.video_track().timescale, 1);
  const double audio_scale = std::max<uint32_t>(setup.moov().tracks[setup.audio.track_index].timescale, 1);
  const double frame = setup.video.frame_duration / video_scale;
  const double sound_frame = audio.stts.front().delta / audio_scale;
  const double video = static_cast<double>(units.size()) * frame;
  double sound = 0;
  for (const SttsEntry& e : audio.stts) sound += static_cast<double>(e.count) * e.delta / audio_scale;
  uint64_t longest_chunk = 0;
  for (const ChunkRef& c : audio.chunks) longest_chunk = std::max<uint64_t>(longest_chunk, c.samples);
  uint64_t longest_run = 1;
  // Counts the longest stretch of frames lying back to back with no gap between them, the video
  // counterpart of a sound chunk.
  for (size_t i = 1, run = 1; i < units.size(); ++i) {
    run = units[i].start == units[i - 1].end ? run + 1 : 1;
    longest_run = std::max<uint64_t>(longest_run, run);
  }
  // The allowed difference is one longest sound chunk plus one longest video run, each with a
  // frame to spare, plus the dropped leading frames. With 10 sound frames of 1024/48000 s, a run
  // of 15 at 30 frames per second and none dropped, it is 11 * 0.0213 + 16 / 30, about 0.77 s.
  const double slack = static_cast<double>(longest_chunk + 1) * sound_frame +
                       static_cast<double>(longest_run + 1 + dropped_leading) * frame;
  if (std::abs(video - sound) <= slack) return {};
  return fail(ErrorKind::InvalidData,
              fmt::format("mp4.reference_incompatible: the sound found lasts {:.2f} s but the {} video frames would "
                          "last {:.2f} s at the reference's frame rate (recorded at another frame rate?)",
                          sound, units.size(), video));
}

// The video track's sample tables over the kept frames, with the composition order rebuilt
// where the frames give it.
struct VideoTables {
  SampleTables tables;
  int64_t shift = 0;  // frames the composition order starts late
};

// Describes the kept frames as sample tables whose chunk offsets still refer to the damaged file;
// they are shifted when the movie box is written. units must not be empty for the result to make a
// track.
VideoTables video_sample_tables(const std::vector<AccessUnit>& units, const Mp4Track& vtrack, uint32_t frame_duration,
                                std::vector<std::string>& actions) {
  VideoTables out;
  SampleTables& vt = out.tables;
  std::vector<uint32_t> keyframes;
  for (size_t i = 0; i < units.size(); ++i) {
    const AccessUnit& u = units[i];
    vt.sizes.table.push_back(static_cast<uint32_t>(std::min<uint64_t>(u.end - u.start, 0xFFFFFFFFu)));
    // Frames that touch share a chunk, and a gap starts a new one: units at 100-300, 300-450 and
    // 900-1000 give a chunk of 2 samples at 100 and one of 1 sample at 900.
    if (i > 0 && u.start == units[i - 1].end) {
      ++vt.chunks.back().samples;
    } else {
      vt.chunks.push_back(ChunkRef{u.start, 1, 1});
    }
    // Sync sample numbers count from 1.
    if (u.keyframe) keyframes.push_back(static_cast<uint32_t>(i + 1));
  }
  vt.stts.push_back(SttsEntry{static_cast<uint32_t>(std::min<uint64_t>(units.size(), 0xFFFFFFFFu)), frame_duration});
  // Taken before keyframes may be moved into the table below, as the report still needs the
  // number.
  const size_t keyframe_count = keyframes.size();
  // Without a sync table players take all samples for keyframes. It is therefore left out only
  // when that is true and the reference had none either.
  if (vtrack.tables.stss || keyframes.size() != units.size()) vt.stss = std::move(keyframes);
  if (const auto order = rebuild_composition_order(units)) {
    // If no frame moves, the shift is 0 and all offsets are 0, so a composition table would say
    // nothing and is not written.
    const bool identity = std::all_of(order->offsets.begin(), order->offsets.end(), [&](int64_t o) { return o == -order->shift; });
    if (!identity) {
      actions.emplace_back("mp4.composition_order_rebuilt");
      vt.ctts = composition_offsets_to_ctts(order->offsets, order->shift, frame_duration);
      out.shift = order->shift;
    }
  } else if (vtrack.tables.ctts) {
    // An unknown order is reported only when the reference had composition offsets, which suggests
    // that such recordings do reorder frames.
    actions.emplace_back("mp4.composition_order_unknown");
  }
  vt.sample_count = units.size();
  actions.push_back(fmt::format("mp4.video_frames_recovered:{}", units.size()));
  actions.push_back(fmt::format("mp4.keyframes:{}", keyframe_count));
  return out;
}

// Combines the reference's track box with the new tables. Its edit list is never carried over,
// because it describes the reference's length.
TrackPlan video_track_plan(Bytes reference, const ReferenceSetup& setup, VideoTables tables, uint64_t duration) {
  const Mp4Track& vtrack = setup.video_track();
  TrackPlan vplan;
  vplan.trak = vtrack.trak;
  vplan.source = reference;
  vplan.tables = std::move(tables.tables);
  vplan.timescale = vtrack.timescale;
  vplan.strip_unknown = vplan.tables_changed = vplan.zero_times = true;
  if (tables.shift >= 1) {
    // The shifted offsets make the first picture appear late, so the edit starts the track that
    // far into the media: a shift of 1 at 1001 per frame gives a media time of 1001. The edit's
    // duration counts in the movie's timescale, so 90,000 units at 30,000 become 3,000 at 1,000.
    vplan.edit_plan = EditPlan{EditPlanKind::Replace,
                               {EditEntry{scale_exact(duration, setup.moov().timescale, vtrack.timescale),
                                          tables.shift * int64_t{setup.video.frame_duration}, 0x10000}}};
  } else {
    vplan.edit_plan = EditPlan{EditPlanKind::Drop, {}};
  }
  return vplan;
}

// Like the video plan, but the edit list is replaced only when the reference shows priming samples
// to skip.
TrackPlan audio_track_plan(Bytes reference, const MoovInfo& moov, const Mp4Track& atrack, SampleTables tables,
                           std::vector<std::string>& actions) {
  TrackPlan aplan;
  aplan.edit_plan = EditPlan{EditPlanKind::Drop, {}};
  // The encoder's priming samples: the reference's edit list starts its audio that far into
  // the media, and so does the rebuilt track, or the sound comes that much late.
  int64_t priming = 0;
  if (atrack.edits) {
    for (const EditEntry& edit : *atrack.edits) {
      if (edit.media_time < 0) continue;  // an empty edit
      priming = edit.media_time;
      break;
    }
  }
  uint64_t media_duration = 0;
  for (const SttsEntry& e : tables.stts) media_duration = sat_add(media_duration, sat_mul(e.count, e.delta));
  // Priming that covers the whole track would leave nothing to play and make the unsigned
  // subtraction wrap. With 98,048 units at 48,000 and 2,048 of priming, 96,000 remain, which is
  // 2,000 in a movie timescale of 1,000.
  if (priming > 0 && media_duration > static_cast<uint64_t>(priming)) {
    aplan.edit_plan = EditPlan{
        EditPlanKind::Replace,
        {EditEntry{scale_exact(media_duration - static_cast<uint64_t>(priming), moov.timescale, atrack.timescale), priming,
                   0x10000}}};
    actions.push_back(fmt::format("mp4.audio_priming_kept:{}", priming));
  }
  aplan.trak = atrack.trak;
  aplan.source = reference;
  aplan.tables = std::move(tables);
  aplan.timescale = atrack.timescale;
  aplan.strip_unknown = aplan.tables_changed = aplan.zero_times = true;
  return aplan;
}

// The file: the new file-type box and media data header, the damaged file's media bytes from
// `media_start` to `media_end` as they are, the new movie box.
SplicedOutput splice_rebuilt_file(Bytes reference, const ReferenceSetup& setup, const std::vector<TrackPlan>& plans,
                                  uint64_t media_start, uint64_t media_end, uint64_t duration,
                                  std::vector<std::string> actions) {
  const Mp4Parse& ref = setup.parsed;
  const MoovInfo& moov = setup.moov();
  const uint64_t s = media_start, e = media_end;
  Buffer prefix;
  // The reference's file-type box is copied whole when it stands first and parsed well. Otherwise
  // one is built to suit a QuickTime or an MP4 layout.
  if (!ref.layout.boxes.empty() && ref.ftyp_ok) {
    const auto& first = ref.layout.boxes.front();
    put_bytes(prefix, reference.subspan(static_cast<size_t>(first.start), static_cast<size_t>(first.end - first.start)));
  } else {
    prefix = build_ftyp_box(is_quicktime_layout(reference, moov.tracks));
  }
  const std::vector<Mp4Box> children = moov.children;
  // The movie box is built in a callback because its chunk offsets depend on where the media lands
  // in the new file, and their width depends on use_co64. Both are handed in by the writer.
  const Mp4FileParts parts = write_mp4_parts(prefix, false, e - s, s, [&](const OffsetShift& shift_to, bool use_co64) {
    return build_moov(reference, children, moov.timescale, plans, true, true, shift_to, shift_chunk_offset, use_co64);
  });
  actions.push_back(fmt::format("mp4.recovered_duration:{:.2f}",
                                static_cast<double>(duration) /
                                    static_cast<double>(std::max<uint32_t>(setup.video_track().timescale, 1))));
  // Names the codecs of the reference, so a sound codec appears here even when no audio track was
  // rebuilt. The other actions tell what became of the sound.
  std::string tracks_text = "mp4.reference_tracks:" + fourcc_text(setup.video.codec);
  if (const auto a = next_sound_track(moov.tracks, 0)) {
    if (const auto entry = first_sample_entry(reference, moov.tracks[*a].stsd.payload_start, moov.tracks[*a].stsd.end)) {
      tracks_text += "+" + fourcc_text(entry->fourcc);
    }
  }
  actions.push_back(std::move(tracks_text));
  SplicedOutput out;
  // own holds the head followed directly by the tail, and the pieces refer into it by offset. With
  // a head of 48 bytes and a tail of 900, the file is own 0 to 48, the damaged bytes s to e, then
  // own 48 to 948.
  out.own = parts.head;
  put_bytes(out.own, parts.tail);
  out.pieces = {SplicedPiece{false, 0, parts.head.size()}, SplicedPiece{true, s, e - s},
                SplicedPiece{false, parts.head.size(), parts.tail.size()}};
  out.actions = std::move(actions);
  // The result is not checked here, since the file does not exist in one piece yet. The caller
  // gets a check for the assembled bytes and a judgement for a report made some other way.
  out.check = judge_rebuilt_file;
  out.structure_judge = SplicedStructureJudge{std::string(formats::kIsobmffMethod), judge_rebuilt_structure};
  return out;
}

}  // namespace

// Runs the whole rebuild in order. The reference is read before the damaged file is looked at, so
// an unusable reference fails the call even when the damaged file could be mended by itself.
Result<SplicedOutput> rebuild_mp4_from_reference_spliced(Bytes damaged, Bytes reference, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_media_input_size(damaged));
  VL_TRY_STATUS(check_media_input_size(reference));
  VL_TRY_STATUS(check_cancelled(cancel));
  std::vector<std::string> actions;
  VL_TRY(auto setup, read_reference(reference, cancel, actions));
  // A damaged file that kept its own movie box is mended from its own sample tables: they say
  // where every sample is and how it was coded, which the reference can only guess.
  VL_TRY(auto own, analyze_mp4_tracks(damaged, cancel));
  {
    if (own.moov) {
      auto repaired = repair_mp4_pieces(damaged, cancel);
      // Success here returns the repair's own actions and discards those gathered from the
      // reference. If the repair fails, the rebuild goes on; a cancellation must end the call
      // instead.
      if (repaired) {
        repaired->actions.insert(repaired->actions.begin(), "mp4.reference_not_needed");
        return repaired;
      }
      if (repaired.error().kind == ErrorKind::CancelledByUser) return std::unexpected(repaired.error());
    }
  }
  const MoovInfo& moov = setup.moov();
  NalStreamParser parser = new_nal_stream_parser(setup.video.hevc, setup.video.length_size, setup.max_nal);
  // The reference's parameter sets go in before the walk, because a stream may carry none of its
  // own and its slices could then not be read.
  for (const auto& set : setup.video.parameter_sets) add_parameter_set(parser, set, false);

  const MediaDataSpan span = locate_media_data(damaged, own.layout);
  if (span.kind == MediaDataKind::Missing) {
    return fail(ErrorKind::InvalidData, "mp4.no_media_data: no media data found in the damaged file");
  }
  VL_TRY(auto walk, walk_media(damaged, span, setup, parser, cancel));
  std::vector<AccessUnit>& units = walk.units;
  // Taken before the leading frames are removed; the difference is the number dropped, which the
  // timing check needs for its tolerance.
  const uint64_t found_units = units.size();
  VL_TRY_STATUS(keep_from_first_keyframe(units, walk.truncated, parser, actions));
  VL_TRY_STATUS(check_frames_fit_reference(damaged, units, parser));
  VideoTables video_tables = video_sample_tables(units, setup.video_track(), setup.video.frame_duration, actions);

  // Runs after the frames are trimmed, because units.front() must be the first kept frame. It is
  // never empty here, as keep_from_first_keyframe refuses that case.
  VL_TRY(auto gap_audio, collect_gap_audio(setup.audio, moov.tracks, walk.gaps, damaged,
                                           span.kind == MediaDataKind::MdatFound, units.front().start, cancel));
  if (gap_audio.tables) {
    VL_TRY_STATUS(check_timing_fits_reference(units, found_units - units.size(), setup, *gap_audio.tables));
  }
  if (gap_audio.action) actions.push_back(*gap_audio.action);
  // A recording cut inside a frame whose first unit already runs past the end leaves that
  // frame's head after the last audio: the walk saw no frame start there, but it is one.
  if (!walk.truncated && !walk.gaps.empty() && !walk.gaps.back().next_found &&
      walk.gaps.back().start >= units.back().end) {
    const GapRange& last = walk.gaps.back();
    // Begins after the sound found in the last gap. Chunks are matched by their offset, not by
    // index, since a gap without sound adds no chunk.
    uint64_t from = last.start;
    if (gap_audio.tables) {
      const auto& chunks = gap_audio.tables->chunks;
      for (size_t i = 0; i < chunks.size() && i < gap_audio.chunk_ends.size(); ++i) {
        if (chunks[i].offset == last.start) from = gap_audio.chunk_ends[i];
      }
    }
    NalStreamParser rest = parser;
    if (from < last.end && parse_access_units(rest, damaged, from, last.end, 1).truncated) {
      actions.emplace_back("mp4.incomplete_last_frame_dropped");
    }
  }

  // In the video track's timescale: 300 frames of 1001 give 300,300, which at 30,000 units per
  // second is 10.01 s.
  const uint64_t duration = sat_mul(units.size(), setup.video.frame_duration);
  std::vector<TrackPlan> plans;
  plans.push_back(video_track_plan(reference, setup, std::move(video_tables), duration));
  if (gap_audio.tables) {
    plans.push_back(audio_track_plan(reference, moov, moov.tracks[setup.audio.track_index], std::move(*gap_audio.tables),
                                     actions));
  }
  // The media range the file keeps: every frame, and the audio chunks found between them.
  uint64_t s = units.front().start, e = units.back().end;
  // The audio tables were moved into the second plan, so the chunk offsets are read from there,
  // while chunk_ends stayed behind. Sound ahead of the first keyframe moves s back; any dropped
  // frames inside the range are copied along, but no table points to them.
  if (plans.size() > 1) {
    for (const auto& c : plans[1].tables.chunks) s = std::min(s, c.offset);
    for (uint64_t end : gap_audio.chunk_ends) e = std::max(e, end);
  }
  return splice_rebuilt_file(reference, setup, plans, s, e, duration, std::move(actions));
}

Result<RepairOutput> rebuild_mp4_from_reference(Bytes damaged, Bytes reference, const CancelFlag& cancel) {
  VL_TRY(auto spliced, rebuild_mp4_from_reference_spliced(damaged, reference, cancel));
  // The pieces are checked against the damaged file's size before they are copied, since
  // assembling them uses their offsets and lengths.
  if (!spliced_pieces_valid(spliced, damaged.size())) return fail(ErrorKind::Internal, "rebuilt file pieces out of range");
  Buffer file = assemble_spliced(spliced, damaged);
  std::vector<std::string> actions = std::move(spliced.actions);
  // The check needs the complete file, so it runs after assembly. If it fails, its error is
  // returned in place of the file; otherwise its result joins the actions.
  if (spliced.check) {
    VL_TRY(auto judged, spliced.check(file, cancel));
    actions.insert(actions.end(), judged.begin(), judged.end());
  }
  return RepairOutput{std::move(file), std::move(actions)};
}

Result<RepairOutput> Mp4RepairEngine::repair_with_reference(Bytes damaged, Bytes reference,
                                                           const CancelFlag& cancel) const {
  return rebuild_mp4_from_reference(damaged, reference, cancel);
}

}  // namespace vl::repair::media
