/*
 * Judges whether the bytes of an MP3, a RIFF file such as an AVI, or an MP4-style box file are
 * intact, and reports a status with issue strings. Each validator first walks the container by its
 * own size fields, clipping every range to the bytes at hand, and gives up with Invalid when the
 * basic structure is absent. For AVI and MP4 the walk also finds the frames or samples, which then
 * go in file order through codec checks whose per-stream state is kept from one frame to the next.
 * Damage that leaves something usable lowers the verdict to PartiallyValid. Long loops poll the
 * cancel flag, and a cancelled run yields a cancelled report, never a verdict on half-made counts.
 */
#include "formats/validate/media.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "domain/byte_match.h"
#include "domain/bytes.h"
#include "formats/jpeg/jpeg_validate.h"
#include "formats/media/frame_checks.h"
#include "formats/media/media_common.h"
#include "formats/media/mp3_frames.h"
#include "formats/media/mp4_aac.h"
#include "formats/media/mp4_movie.h"
#include "formats/media/mp4_nal.h"
#include "formats/validate/report.h"

namespace vl::formats {


namespace {

constexpr std::string_view kMp3 = "mp3-frame-chain";
constexpr std::string_view kRiff = "riff-chunks";
constexpr std::string_view kIso = kIsobmffMethod;

// Kilobits per second by layer and the header's four-bit rate index. Column 0 is a placeholder and
// index 15 has no column: parse_mpeg_audio_header turns both away before it looks here.
constexpr uint16_t kMpeg1Rates[3][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // Layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // Layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // Layer III
};
constexpr uint16_t kMpeg2Rates[2][15] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},  // Layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // Layers II and III
};

}  // namespace

// Gives the length in bytes of the frame whose header is at offset, header included, or nothing
// when the four bytes are no usable header. Example: FF FB 90 00 is version 3 (MPEG-1), Layer III,
// rate index 9 = 128 kbps, 44100 Hz, no padding, so 144000 * 128 / 44100 = 417 bytes.
std::optional<uint32_t> parse_mpeg_audio_header(Bytes b, size_t offset) {
  // The first test must come first: with offset beyond the data, the subtraction in the second
  // would wrap to a huge number and pass.
  if (offset > b.size() || b.size() - offset < 4) return std::nullopt;
  const uint32_t h = be32(b, offset);
  const uint32_t version = (h >> 19) & 3, layer_bits = (h >> 17) & 3, rate_index = (h >> 12) & 15,
                 freq_index = (h >> 10) & 3, pad = (h >> 9) & 1;
  // The comparison checks the sync word: a value below 0xFFE00000 has at least one of its top
  // eleven bits clear. The other values are reserved, or give no length (rate index 0), or would
  // index past the tables.
  if (h < 0xFFE00000u || version == 1 || layer_bits == 0 || rate_index == 0 || rate_index == 15 || freq_index == 3)
    return std::nullopt;
  // The field counts backwards: 3 is Layer I, 2 is Layer II, 1 is Layer III.
  const uint32_t layer = 4 - layer_bits;  // 1, 2 or 3
  static constexpr uint32_t kFreq[3] = {44100, 48000, 32000};
  uint32_t rate = kFreq[freq_index];
  // The lower versions use the same three frequencies divided: index 0 gives 44100 Hz for MPEG-1,
  // 22050 for version 2 and 11025 for version 0.
  if (version == 2) rate /= 2;
  if (version == 0) rate /= 4;
  const bool mpeg1 = version == 3;
  const uint32_t kbps = mpeg1 ? kMpeg1Rates[layer - 1][rate_index] : kMpeg2Rates[layer == 1 ? 0 : 1][rate_index];
  // The factors are samples per frame / 8 * 1000: 1152 samples give 144000, and the 576 of a
  // lower-version Layer III frame give 72000. The largest product, 144000 * 448, still fits 32
  // bits.
  uint32_t length = 0;
  if (layer == 1) length = (12000 * kbps / rate + pad) * 4;
  else if (layer == 2 || mpeg1) length = 144000 * kbps / rate + pad;
  else length = 72000 * kbps / rate + pad;
  // The caller steps forward by this length, so it must never be zero or shorter than the header
  // itself.
  if (length < 4) return std::nullopt;
  return length;
}

// Strips the tags from both ends, then hops from frame to frame by each header's length. Landing
// exactly on the end of the audio is the proof of an intact chain; fewer than three frames is
// Invalid, and all else is PartiallyValid.
ValidationReport validate_mp3(Bytes b, const CancelFlag& cancel) {
  const uint64_t n = b.size();
  uint64_t start = 0;
  // Should the tag reach to or past the end of the audio, the loop below finds no frame and the
  // file ends as Invalid.
  if (const auto tag_end = media::id3v2_tag_end(b, 0)) start = *tag_end;
  uint64_t end = n;
  // An ID3v1 tag is a fixed 128-byte block at the very end. It has to be cut off first, because an
  // APE tag sits in front of it and is looked for at the new end.
  if (n >= 128 && bytes_equal(b, n - 128, "TAG")) end = n - 128;
  if (end >= 32 && bytes_equal(b, end - 32, "APETAGEX")) {
    // The size at footer offset 12 covers the items and the footer, but not the optional 32-byte
    // header, whose presence is the top flag bit. Example: a footer ending at 10000 with size 500
    // and that bit set moves end to 10000 - 500 - 32 = 9468.
    const uint64_t tag = le32(b, end - 20);
    const uint64_t header = (le32(b, end - 12) & 0x80000000u) ? 32 : 0;
    // A size that is smaller than the footer or reaches back before start is not believed, and end
    // stays where it was. The bounds are tested in this order so that the subtraction cannot wrap.
    if (tag >= 32 && tag + header <= end && end - tag - header >= start) end = end - tag - header;
  }
  uint64_t pos = start, frames = 0;
  // Zeros a writer left before the first frame, and a tag after them, are padding.
  while (pos < end && b[pos] == 0) ++pos;
  if (pos > start) {
    if (const auto tag_end = media::id3v2_tag_end(b, pos); tag_end && *tag_end <= end) pos = *tag_end;
  }
  // Tells apart the ways the walk can end: pos equal to end is a whole chain, pos beyond end is a
  // last frame cut short, and pos before end is a place where no header could be read.
  bool cut = false;
  media::ReadAhead ahead(b);
  while (pos < end) {
    if (frames > 0 && frames % 256 == 0 && cancel.is_cancelled()) return cancelled_report(kMp3);
    ahead.at(pos);
    auto length = parse_mpeg_audio_header(b, pos);
    if (!length) break;
    frames += 1;
    pos += *length;
    if (pos > end) cut = true;
  }
  std::vector<std::string> issues{"structure_only", fmt::format("{} frame(s)", frames)};
  // Random bytes can pass for one frame header, but seldom for three whose lengths lead from one
  // to the next, so a shorter chain is not taken as MP3.
  if (frames < 3) {
    issues.push_back("mp3.no_frame_chain");
    return new_validation_report(IntegrityStatus::Invalid, kMp3, std::move(issues));
  }
  if (pos == end) return new_validation_report(IntegrityStatus::Validated, kMp3, std::move(issues));
  if (cut) issues.push_back("mp3.last_frame_truncated");
  else issues.push_back(fmt::format("mp3.frame_chain_broken_at {}", pos));
  return new_validation_report(IntegrityStatus::PartiallyValid, kMp3, std::move(issues));
}

namespace {

// The MJPEG frames the content check decodes at most, spread evenly over the file.
constexpr uint64_t kMaxDecodedMjpegFrames = 2000;

// Every stride-th MJPEG frame (offset and length), the stride doubling whenever the sample
// fills: at most twice kMaxDecodedMjpegFrames records however many frames the file holds,
// spread evenly over them.
class FrameSample {
 public:
  // Keeps the rule that kept_[r] is frame number r * stride_. When the 4000th record arrives,
  // every second one is dropped and the stride becomes 2: frames 0, 2, ... 3998 remain, and frame
  // 4000 is the next to be kept.
  void add(uint64_t at, uint64_t len) {
    if (seen_++ % stride_ != 0) return;
    kept_.emplace_back(at, len);
    if (kept_.size() < 2 * kMaxDecodedMjpegFrames) return;
    // The write index never overtakes the read index, so the records can be thinned in place.
    size_t w = 0;
    for (size_t r = 0; r < kept_.size(); r += 2) kept_[w++] = kept_[r];
    kept_.resize(w);
    stride_ *= 2;
  }
  // Counts every frame offered, kept or not, so it serves as the total in the report while size()
  // is only what can be picked.
  uint64_t seen() const { return seen_; }
  // The i-th of n frames chosen evenly from the sample (n at most its size).
  std::pair<uint64_t, uint64_t> pick(uint64_t i, uint64_t n) const {
    // With i below n and n at most the size, the indexes are distinct and ascending. Example: 3000
    // kept and n = 2000 gives 0, 1, 3, 4, 6 and so on up to 2998.
    return kept_[static_cast<size_t>(i * kept_.size() / n)];
  }
  uint64_t size() const { return kept_.size(); }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> kept_;
  uint64_t stride_ = 1, seen_ = 0;
};

struct AviFrames {
  // A video frame adds to at most one of video_empty, zeroed and mjpeg_bad, so these can be summed
  // and compared with video.
  uint64_t video = 0, video_empty = 0, zeroed = 0, mjpeg_bad = 0, audio = 0;
  FrameSample mjpeg;  // the whole MJPEG frames, counted, and a sample of where they are
};

// Matches ids such as "00dc" or "01wb": two digits for the stream, then the kind. The caller must
// have checked that four bytes can be read at this place.
bool stream_chunk(Bytes b, uint64_t at, std::string_view suffix) {
  return std::isdigit(b[static_cast<size_t>(at)]) && std::isdigit(b[static_cast<size_t>(at + 1)]) &&
         bytes_equal(b, static_cast<size_t>(at + 2), suffix);
}

// What each stream of an AVI carries, from its header list, as far as its frames are checked.
struct AviStream {
  bool mpeg4_visual = false;
  bool h264 = false;
  bool mpeg_audio = false;
  // Empty unless the stream's format gave a configuration that could be read; without it the AAC
  // chunks are counted but not checked.
  std::optional<media::AacCoreConfig> aac;
};
// Chunk ids name a stream with two decimal digits, so no frame can refer to a stream beyond number
// 99.
inline constexpr size_t kMaxAviStreams = 100;

// Letters are raised to upper case first, so "xvid" and "XVID" are the same codec. Four bytes must
// be readable at this place.
bool mpeg4_visual_fourcc(Bytes b, uint64_t at) {
  static constexpr std::array<std::string_view, 9> kCodes = {"XVID", "DIVX", "DX50", "FMP4", "MP4V",
                                                             "M4S2", "MP4S", "3IV2", "RMP4"};
  std::string code(4, ' ');
  for (size_t i = 0; i < 4; ++i) code[i] = static_cast<char>(std::toupper(b[static_cast<size_t>(at + i)]));
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

bool h264_fourcc(Bytes b, uint64_t at) {
  static constexpr std::array<std::string_view, 4> kCodes = {"H264", "X264", "AVC1", "DAVC"};
  std::string code(4, ' ');
  for (size_t i = 0; i < 4; ++i) code[i] = static_cast<char>(std::toupper(b[static_cast<size_t>(at + i)]));
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

// The streams of the hdrl list [start, end), in their order: one strl list each, with its
// stream header (strh) and format (strf).
std::vector<AviStream> avi_streams(Bytes b, uint64_t start, uint64_t end) {
  std::vector<AviStream> streams;
  uint64_t pos = start;
  while (pos + 12 <= end && streams.size() < kMaxAviStreams) {
    const uint64_t size = le32(b, pos + 4);
    // A list that claims more than its parent holds is clipped to it, so no read below leaves the
    // header list.
    const uint64_t list_end = std::min(end, sat_add(pos + 8, size));
    if (bytes_equal(b, pos, "LIST") && bytes_equal(b, pos + 8, "strl")) {
      AviStream stream;
      // Set by strh and used by strf: a format chunk is only understood when the stream header
      // came before it in the same list.
      bool video = false, audio = false;
      for (uint64_t at = pos + 12; at + 8 <= list_end;) {
        const uint64_t length = le32(b, at + 4);
        const uint64_t data = at + 8;
        const uint64_t data_end = std::min(list_end, sat_add(data, length));
        // The stream header starts with the stream type, followed by the codec's code at offset 4;
        // both need the eight bytes tested here.
        if (bytes_equal(b, at, "strh") && data + 8 <= data_end) {
          video = bytes_equal(b, data, "vids");
          audio = bytes_equal(b, data, "auds");
          if (video && mpeg4_visual_fourcc(b, data + 4)) stream.mpeg4_visual = true;
          if (video && h264_fourcc(b, data + 4)) stream.h264 = true;
        } else if (bytes_equal(b, at, "strf")) {
          // In a video format the compression code is at offset 16. Either this code or the one in
          // the stream header is enough to mark the codec, as files do not always fill in both
          // alike.
          if (video && data + 20 <= data_end && mpeg4_visual_fourcc(b, data + 16)) stream.mpeg4_visual = true;
          if (video && data + 20 <= data_end && h264_fourcc(b, data + 16)) stream.h264 = true;
          if (audio && data + 2 <= data_end) {
            const uint16_t tag = le16(b, data);
            // These are the wave format tags of MPEG audio, Layer III (0x0055) and the lower
            // layers (0x0050).
            if (tag == 0x0055 || tag == 0x0050) stream.mpeg_audio = true;
            // AAC in raw blocks: its AudioSpecificConfig follows the format.
            if (tag == 0x00FF && data + 18 <= data_end) {
              // The wave format has its count of extra bytes at offset 16 and those bytes from 18
              // on; the count is clipped to what the chunk really holds.
              const uint64_t extra = std::min<uint64_t>(le16(b, data + 16), data_end - (data + 18));
              stream.aac = media::aac_core_config(b.subspan(static_cast<size_t>(data + 18), static_cast<size_t>(extra)));
            }
          }
        }
        if (sat_add(data, length) >= list_end) break;
        // RIFF chunks start at even distances: a chunk of 5 bytes takes 8 + 5 + 1 = 14. Leaving
        // out the pad byte would misread every chunk that follows.
        at = data + length + (length & 1);
      }
      // Added even when no codec was recognised, so that a stream's place in the vector stays the
      // number its chunks carry.
      streams.push_back(stream);
    }
    if (sat_add(pos + 8, size) >= end) break;
    pos = pos + 8 + size + (size & 1);
  }
  return streams;
}

// The checks of the frames of each stream, kept across the rec lists of a movi list.
struct AviStreamChecks {
  std::vector<AviStream> streams;
  // This vector and the next are indexed by a stream's place in streams, so validate_riff must
  // size both after filling streams and before the frames are walked.
  std::vector<media::MpegAudioChain> chains;  // one per stream
  std::vector<std::unique_ptr<media::AnnexbH264Stream>> h264;  // one per H.264 stream, made at its first frame
  uint64_t mpeg4_frames = 0, mpeg4_bad = 0, h264_frames = 0, h264_bad = 0, audio_checked = 0, audio_bad = 0;

  // Example: "01wb" gives 0 * 10 + 1 = 1. The two characters must already be known as digits. A
  // null result means the header list did not describe the stream; its frames then get only the
  // checks that need no codec.
  const AviStream* stream_of(Bytes b, uint64_t at) const {
    const size_t index = static_cast<size_t>((b[static_cast<size_t>(at)] - '0') * 10 + (b[static_cast<size_t>(at + 1)] - '0'));
    return index < streams.size() ? &streams[index] : nullptr;
  }
};

// The frames of an AVI's movi list (and the rec lists inside it) read against their sizes: a
// video frame that is empty or all zeros carries no picture; an MJPEG frame must run from its
// start-of-image to its end-of-image marker.
void avi_frames(Bytes b, uint64_t start, uint64_t end, AviStreamChecks& checks, const CancelFlag& cancel,
                AviFrames& out, media::WalkWindow& window, int depth = 0) {
  uint64_t pos = start;
  uint64_t seen = 0;
  while (pos + 8 <= end) {
    // Cancelling just ends the walk, with counts that are incomplete; the caller has to look at
    // the flag before it uses them.
    if (++seen % 4096 == 0 && cancel.is_cancelled()) break;
    window.at(pos);
    const uint64_t size = le32(b, pos + 4);
    const uint64_t data = pos + 8;
    // A chunk that runs past the list is clipped here and still judged by the bytes that are left;
    // the loop stops after it.
    const uint64_t data_end = std::min(end, data + size);
    // Lists are entered two levels deep at most, which bounds the recursion on nested input. A
    // deeper list is stepped over like an unknown chunk.
    if (bytes_equal(b, static_cast<size_t>(pos), "LIST") && depth < 2 && data + 4 <= end) {
      avi_frames(b, data + 4, data_end, checks, cancel, out, window, depth + 1);
    } else if (stream_chunk(b, pos, "dc") || stream_chunk(b, pos, "db")) {
      ++out.video;
      const Bytes frame = b.subspan(static_cast<size_t>(data), static_cast<size_t>(data_end - data));
      // This has to come before the test for zeros, which an empty frame would also pass. A frame
      // that fits none of the branches is counted in video but held neither good nor bad.
      if (frame.empty()) {
        ++out.video_empty;
      } else if (std::all_of(frame.begin(), frame.end(), [](uint8_t c) { return c == 0; })) {
        ++out.zeroed;
      } else if (const AviStream* stream = checks.stream_of(b, pos); stream && stream->mpeg4_visual) {
        ++checks.mpeg4_frames;
        if (!media::mpeg4_visual_sample_sound(frame)) ++checks.mpeg4_bad;
      } else if (stream && stream->h264) {
        // The pointer's distance from the first stream is the stream's number. The parser is kept
        // for the whole walk, because parameter sets sent with one frame may be needed by later
        // ones.
        auto& parser = checks.h264[static_cast<size_t>(stream - checks.streams.data())];
        if (!parser) parser = std::make_unique<media::AnnexbH264Stream>();
        ++checks.h264_frames;
        if (!parser->frame_sound(frame)) ++checks.h264_bad;
      } else if (frame.size() >= 4 && frame[0] == 0xFF && frame[1] == 0xD8) {
        // Padding may follow the end-of-image marker; it must be there, near the end.
        bool eoi = false;
        // Looks backwards from the end of the frame and accepts the marker with up to 63 bytes of
        // padding behind it.
        for (size_t i = frame.size(); i >= 2 && frame.size() - i < 64 && !eoi; --i)
          eoi = frame[i - 2] == 0xFF && frame[i - 1] == 0xD9;
        if (!eoi) ++out.mjpeg_bad;
        else out.mjpeg.add(data, frame.size());
      }
    } else if (stream_chunk(b, pos, "wb")) {
      ++out.audio;
      const Bytes frame = b.subspan(static_cast<size_t>(data), static_cast<size_t>(data_end - data));
      const AviStream* stream = checks.stream_of(b, pos);
      // Sound in other formats, PCM for instance, is counted in audio but not in audio_checked.
      // The difference later shows that there is sound nobody found broken.
      if (stream && !frame.empty() && (stream->mpeg_audio || stream->aac)) {
        ++checks.audio_checked;
        // A compressed frame of zeros is no frame (the AAC header check would take it).
        if (std::all_of(frame.begin(), frame.end(), [](uint8_t c) { return c == 0; })) {
          ++checks.audio_bad;
        } else if (stream->aac) {
          if (!media::aac_frame_sound(*stream->aac, frame)) ++checks.audio_bad;
        } else {
          media::MpegAudioChain& chain = checks.chains[static_cast<size_t>(stream - checks.streams.data())];
          // The chain runs on over chunk borders, so a chunk is blamed by comparing the count of
          // breaks before and after it was fed. However many breaks it causes, it counts once.
          const uint64_t before = chain.broken_pieces();
          chain.feed(frame);
          if (chain.broken_pieces() != before) ++checks.audio_bad;
        }
      }
    }
    if (data + size > end) break;
    pos = data + size + (size & 1);
  }
}

}  // namespace

// Walks the top-level chunks, noting the required ids and the places of the hdrl and movi lists. A
// missing required id is Invalid; after that an AVI has its frames checked, and last come the
// findings about sizes.
ValidationReport validate_riff(Bytes b, std::string_view form, std::array<std::string_view, 2> required,
                               const CancelFlag& cancel) {
  if (b.size() < 12 || !bytes_equal(b, 0, "RIFF") || !bytes_equal(b, 8, form))
    return invalid_report(kRiff, "riff.bad_signature");
  const uint64_t n = b.size();
  // The size field leaves out its own eight-byte header. Example: a field of 1000 declares 1008
  // bytes, so a file of 900 is walked to 900 and reported as truncated.
  const uint64_t declared = uint64_t{le32(b, 4)} + 8;
  const uint64_t walk_end = std::min(n, declared);
  // Whether each required id was seen (a chunk's own or a list's type): a flag each, not a
  // record per chunk, which a file of empty chunks would make four times its size.
  std::array<bool, 2> seen{false, false};
  // Reads four bytes at the given place, so each call must follow a bounds check. Id and list type
  // both count: a required "movi" is met by a LIST of that type.
  const auto note_id = [&](const uint8_t* at) {
    for (size_t i = 0; i < required.size(); ++i) {
      if (std::string_view(reinterpret_cast<const char*>(at), 4) == required[i]) seen[i] = true;
    }
  };
  // Only the first list of each type is kept, with its end clipped to the file.
  std::optional<std::pair<uint64_t, uint64_t>> movi, hdrl;
  uint64_t pos = 12, chunks = 0;
  bool stopped = false;
  while (pos + 8 <= walk_end) {
    if (++chunks % 256 == 0 && cancel.is_cancelled()) return cancelled_report(kRiff);
    // Chunk ids are printable ASCII. Anything else means the sizes have led the walk off the chunk
    // borders, so going on would only read noise.
    const bool printable = std::all_of(b.begin() + static_cast<ptrdiff_t>(pos), b.begin() + static_cast<ptrdiff_t>(pos + 4),
                                       [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
    if (!printable) {
      stopped = true;
      break;
    }
    const uint64_t size = le32(b, pos + 4);
    if (bytes_equal(b, pos, "LIST") && pos + 12 <= n) {
      note_id(b.data() + pos + 8);
      if (bytes_equal(b, pos + 8, "movi") && !movi) movi = std::pair<uint64_t, uint64_t>{pos + 12, std::min(n, pos + 8 + size)};
      if (bytes_equal(b, pos + 8, "hdrl") && !hdrl) hdrl = std::pair<uint64_t, uint64_t>{pos + 12, std::min(n, pos + 8 + size)};
    }
    note_id(b.data() + pos);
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
  // The frames themselves: an AVI whose frames carry no picture is no video, whatever its chunks say.
  bool frames_lost = false;
  if (form == "AVI " && movi) {
    AviStreamChecks checks;
    // Without a header list there are no streams, and the frames are checked only for being empty,
    // all zeros, or JPEG pictures lacking their end marker.
    if (hdrl) checks.streams = avi_streams(b, hdrl->first, hdrl->second);
    checks.chains.resize(checks.streams.size());
    checks.h264.resize(checks.streams.size());
    AviFrames f;
    {
      media::WalkWindow window(b);
      avi_frames(b, movi->first, movi->second, checks, cancel, f, window);
    }
    // avi_frames gives no sign of having been stopped, so the flag is read again before its counts
    // are judged.
    if (cancel.is_cancelled()) return cancelled_report(kRiff);
    // The five counts exclude one another, so the sum equals f.video exactly when every single
    // frame failed.
    const uint64_t bad = f.video_empty + f.zeroed + f.mjpeg_bad + checks.mpeg4_bad + checks.h264_bad;
    // Sound that is there and not seen to be broken.
    const bool audio_left = f.audio > 0 && !(checks.audio_checked == f.audio && checks.audio_bad == f.audio);
    if (checks.audio_bad > 0) issues.push_back(fmt::format("avi.audio_chunks_damaged:{}/{}", checks.audio_bad, f.audio));
    if (f.video > 0 && bad == f.video) {
      issues.push_back(fmt::format("avi.no_video_frame_with_data:{}", f.video));
      return new_validation_report(audio_left ? IntegrityStatus::PartiallyValid : IntegrityStatus::Invalid, kRiff,
                                   std::move(issues));
    }
    // Reached by a file with sound only. Its sound is all broken, so nothing usable remains.
    if (f.video == 0 && f.audio > 0 && !audio_left) return new_validation_report(IntegrityStatus::Invalid, kRiff, std::move(issues));
    if (checks.audio_bad > 0) frames_lost = true;
    // MJPEG frames are all keyframes: each is decoded, up to kMaxDecodedMjpegFrames of them
    // spread evenly over the file.
    uint64_t decoded = 0, undecodable = 0;
    if (f.mjpeg.seen() > 0) {
      const uint64_t total = f.mjpeg.seen();
      // The sample can hold nearly twice the limit, so the number to decode is capped here. pick()
      // relies on this number being no larger than the sample.
      const uint64_t take = std::min(f.mjpeg.size(), kMaxDecodedMjpegFrames);
      // The frames picked lie in the file's order.
      media::WalkWindow window(b);
      for (uint64_t k = 0; k < take; ++k) {
        if (k % 64 == 63 && cancel.is_cancelled()) return cancelled_report(kRiff);
        const auto [at, len] = f.mjpeg.pick(k, take);
        window.at(at);
        // Counts attempts, failed ones included; the failures are told apart in undecodable.
        ++decoded;
        if (jpeg_picture_failure(b.subspan(static_cast<size_t>(at), static_cast<size_t>(len)))) ++undecodable;
      }
      issues.push_back(fmt::format("avi.mjpeg_frames_decoded:{}/{}", decoded, total));
    }
    if (checks.mpeg4_frames > 0)
      issues.push_back(fmt::format("avi.mpeg4_frames_checked:{}/{}", checks.mpeg4_frames - checks.mpeg4_bad, checks.mpeg4_frames));
    if (checks.h264_frames > 0)
      issues.push_back(fmt::format("avi.h264_frames_checked:{}/{}", checks.h264_frames - checks.h264_bad, checks.h264_frames));
    // Empty frames are left out: they matter only for the test above that no frame has any data,
    // and do not lower the verdict by themselves.
    const uint64_t damaged = f.zeroed + f.mjpeg_bad + checks.mpeg4_bad + checks.h264_bad + undecodable;
    if (damaged > 0) {
      issues.push_back(fmt::format("avi.video_frames_damaged:{}/{}", damaged, f.video));
      frames_lost = true;
    }
  }
  // Tested before the other findings, since a file cut short explains them; what was found in the
  // frames is already in issues and goes out with the report.
  if (n < declared) {
    issues.push_back(fmt::format("riff.truncated: {} < {}", n, declared));
    return new_validation_report(IntegrityStatus::PartiallyValid, kRiff, std::move(issues));
  }
  if (frames_lost) return new_validation_report(IntegrityStatus::PartiallyValid, kRiff, std::move(issues));
  // One byte beyond the declared end is allowed for the pad of a last odd chunk. Example: a 5-byte
  // chunk at 100 ends at 113, but the walk stands at 114.
  if (stopped || pos > declared + 1) {
    issues.push_back("riff.chunk_sizes_inconsistent");
    return new_validation_report(IntegrityStatus::PartiallyValid, kRiff, std::move(issues));
  }
  // Extra bytes after the declared end are mentioned but do not lower the verdict.
  if (n > declared) issues.push_back(fmt::format("trailing_data: {} bytes", n - declared));
  return new_validation_report(IntegrityStatus::Validated, kRiff, std::move(issues));
}

namespace {

bool box_type_char(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xA9 || c == ' ';
}

// One box header at pos inside [pos, end): its type, payload start and (unclipped) end.
struct BoxHeader {
  std::array<char, 4> type{};
  uint64_t payload = 0;
  uint64_t end = 0;
};
// Short means that too few bytes are left for a header, which points to a cut file; Bad means that
// the header is there but its type or size cannot be right.
enum class HeaderResult { Ok, Short, Bad };

// Fills out only when it returns Ok. The end may lie beyond limit, and the callers decide whether
// that is a cut or just to be clipped.
HeaderResult read_box(Bytes b, uint64_t pos, uint64_t limit, BoxHeader& out) {
  if (limit < pos || limit - pos < 8) return HeaderResult::Short;
  uint64_t size = be32(b, pos);
  uint64_t header = 8;
  // A size of 1 says that the true size follows in 64 bits, and 0 that the box fills the rest.
  // Example: at position 100, size 1 with a 64-bit size of 32 gives the payload at 116 and the end
  // at 132.
  if (size == 1) {
    if (limit - pos < 16) return HeaderResult::Short;
    size = be64(b, pos + 8);
    header = 16;
  } else if (size == 0) {
    size = limit - pos;
  }
  for (uint64_t i = 0; i < 4; ++i)
    if (!box_type_char(b[pos + 4 + i])) return HeaderResult::Bad;
  // A size below the header would make a walk stand still or read the header as payload; the
  // second test keeps pos + size from wrapping.
  if (size < header || size > UINT64_MAX - pos) return HeaderResult::Bad;
  std::memcpy(out.type.data(), b.data() + pos + 4, 4);
  out.payload = pos + header;
  out.end = pos + size;
  return HeaderResult::Ok;
}

bool is(const std::array<char, 4>& type, std::string_view name) { return std::string_view(type.data(), 4) == name; }

// The pointer leads into the given vector, so that vector must outlive its use and must not change
// meanwhile.
const IsoBox* first_child(const std::vector<IsoBox>& boxes, std::string_view name) {
  for (const IsoBox& box : boxes)
    if (is(box.type, name)) return &box;
  return nullptr;
}

// Together with the small entry sizes this limit keeps the table arithmetic far from overflowing
// and bounds the time a forged count can cost.
constexpr uint64_t kMaxTableEntries = 50'000'000;
constexpr uint64_t kMaxSamplesPerChunk = 1'048'576;

struct Range {
  uint64_t start = 0, end = 0;
};

struct TrackCounts {
  // Every chunk checked falls into exactly one of the other three. One instance is added up over
  // all tracks.
  uint64_t checked = 0, inside = 0, beyond = 0, outside = 0;
};

// Reads a table header (version/flags, count at payload + 4 or + 8) and checks that count
// entries of entry_size bytes starting at first fit inside the box.
bool table_fits(Bytes b, const IsoBox& box, uint64_t first, uint64_t count, uint64_t entry_size) {
  // Must pass before a table is read, as the loops over the entries rely on it for their bounds.
  if (count > kMaxTableEntries) return false;
  return first + count * entry_size <= box.end && first + count * entry_size <= b.size();
}

// Top-level media-data ranges come in file order and never overlap, so only the last one
// starting at or before the offset can hold the chunk: a binary search keeps a file of many
// small mdat boxes and many chunks from costing their product.
bool inside_some(const std::vector<Range>& mdats, uint64_t offset, uint64_t end) {
  // With ranges 100-200 and 500-900, offset 550 finds the second, and an end of 600 lies inside.
  // Offset 250 finds the first, whose end it has passed, and offset 50 comes before both.
  auto it = std::upper_bound(mdats.begin(), mdats.end(), offset, [](uint64_t o, const Range& r) { return o < r.start; });
  if (it == mdats.begin()) return false;
  --it;
  return end <= it->end;
}

// Compares a track's tables with each other and with the media-data ranges, without reading the
// samples themselves. An unusable chunk table ends the check at once, while later findings are
// gathered. An empty result means no finding, except when cancelled is set.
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
  // A fragmented file describes its samples in moof boxes, so an empty chunk table is normal
  // there.
  if (chunk_count == 0) {
    if (fragmented) return {};
    return {"no_chunks"};
  }

  // Fixed is one size for all samples and Table a size for each. With None the sizes are unknown,
  // and a chunk is checked by its offset alone.
  enum class Mode { None, Fixed, Table } mode = Mode::None;
  uint64_t default_size = 0, sample_count = 0, sizes_at = 0;
  if (const IsoBox* stsz = first_child(stbl, "stsz")) {
    if (stsz->payload + 12 > n) {
      issues.push_back("sample_size_table_truncated");
    } else {
      // The payload holds version and flags, the common size at 4, the sample count at 8 and the
      // table from 12 on. A common size of 0 means that the table counts.
      default_size = be32(b, stsz->payload + 4);
      sample_count = be32(b, stsz->payload + 8);
      sizes_at = stsz->payload + 12;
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
      // Each entry has three 32-bit fields: the first chunk it applies to, the samples per chunk,
      // and a description index, which is not used here.
      stsc_valid = table_fits(b, *stsc, stsc_at, stsc_count, 12);
    }
    if (!stsc_valid) issues.push_back("sample_to_chunk_table_truncated");
  }

  uint64_t mdat_total = 0;
  for (const Range& r : mdats) mdat_total = sat_add(mdat_total, r.end - r.start);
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
    const uint64_t offset = at + entry_size > n ? UINT64_MAX : (entry_size == 4 ? be32(b, at) : be64(b, at));
    uint64_t chunk_bytes = 0;
    if (stsc_valid) {
      // An entry holds until the next one's first chunk. Example: entries (1, 3) and (5, 2) give
      // chunks 1 to 4 three samples each and all from chunk 5 on two. Chunks are numbered from 1,
      // so a first chunk of 0 stops the cursor.
      while (stsc_next < stsc_count) {
        const uint64_t e = stsc_at + stsc_next * 12;
        if (e + 4 > n) break;
        const uint64_t first = be32(b, e);
        if (first == 0 || first > i) break;
        per_chunk = e + 8 <= n ? be32(b, e + 4) : 0;
        ++stsc_next;
      }
      if (mode == Mode::Fixed) {
        // The samples still left cap the last chunk, which need not be full, so counted never
        // passes sample_count.
        const uint64_t left = sample_count > counted ? sample_count - counted : 0;
        const uint64_t take = std::min({per_chunk, left, kMaxSamplesPerChunk});
        chunk_bytes = sat_mul(default_size, take);
        counted += take;
        sample_bytes = sat_add(sample_bytes, chunk_bytes);
      } else if (mode == Mode::Table) {
        const uint64_t take = std::min(per_chunk, kMaxSamplesPerChunk);
        for (uint64_t s = 0; s < take && size_cursor < sample_count; ++s, ++size_cursor) {
          const uint64_t size = be32(b, sizes_at + size_cursor * 4);
          chunk_bytes = sat_add(chunk_bytes, size);
          if (size > limit) oversize = true;
          ++counted;
        }
        sample_bytes = sat_add(sample_bytes, chunk_bytes);
      }
    }
    // A chunk whose size is unknown or zero still has to point into the media data, so it is
    // treated as one byte long.
    const uint64_t length = std::max<uint64_t>(chunk_bytes, 1);
    totals.checked += 1;
    const uint64_t chunk_end = sat_add(offset, length);
    // The end of the file is tested first, so chunks lost to a cut are reported as beyond it and
    // not as misplaced.
    if (chunk_end > n) {
      totals.beyond += 1;
    } else if (inside_some(mdats, offset, chunk_end)) {
      totals.inside += 1;
    } else {
      totals.outside += 1;
    }
  }
  if (oversize) issues.push_back("sample_size_exceeds_mdat");
  // Both modes stop counting at sample_count, so a difference here means that the chunks account
  // for too few samples.
  if (mode != Mode::None && stsc_valid && counted != sample_count)
    issues.push_back(fmt::format("sample_count_mismatch: chunks map {} samples, stsz has {}", counted, sample_count));
  if (mdat_total != 0 && sample_bytes > mdat_total) issues.push_back("sample_bytes_exceed_mdat");
  return issues;
}

}  // namespace

namespace {

// Also true for no bytes at all, so callers test the size first where an empty sample is a
// different case.
bool all_zero(Bytes b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

// The parameter sets and NAL length size of an avcC or hvcC payload; nothing when unreadable.
std::optional<std::pair<uint32_t, std::vector<Bytes>>> codec_config(Bytes p, bool hevc) {
  // These are views into the payload, not copies, and last only as long as the file's bytes.
  std::vector<Bytes> sets;
  // Reads count sets, each behind a 16-bit length, and moves pos past them. On false, pos and sets
  // are left half advanced, and the callers drop the whole result.
  auto read_sets = [&](uint64_t& pos, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      if (pos + 2 > p.size()) return false;
      const uint64_t n = be16(p, static_cast<size_t>(pos));
      pos += 2;
      if (pos + n > p.size()) return false;
      sets.push_back(p.subspan(static_cast<size_t>(pos), static_cast<size_t>(n)));
      pos += n;
    }
    return true;
  };
  uint32_t length_size = 4;
  if (!hevc) {
    if (p.size() < 7 || p[0] != 1) return std::nullopt;
    // The field stores the length size minus one in its lowest two bits, so 0xFF gives 4.
    length_size = (p[4] & 3u) + 1;
    uint64_t pos = 6;
    // The byte after the first group of sets holds the count of the second group, so it must still
    // lie inside the payload.
    if (!read_sets(pos, p[5] & 0x1Fu) || pos >= p.size()) return std::nullopt;
    const uint64_t pps = p[static_cast<size_t>(pos++)];
    if (!read_sets(pos, pps)) return std::nullopt;
  } else {
    if (p.size() < 23) return std::nullopt;
    length_size = (p[21] & 3u) + 1;
    uint64_t pos = 23;
    // Byte 22 is the number of arrays. Each array has a type byte and a 16-bit count before its
    // sets.
    for (uint32_t a = 0; a < p[22]; ++a) {
      if (pos + 3 > p.size()) return std::nullopt;
      const uint64_t count = be16(p, static_cast<size_t>(pos + 1));
      pos += 3;
      if (!read_sets(pos, count)) return std::nullopt;
    }
  }
  // Length fields have 1, 2 or 4 bytes; a stored value of 2, meaning 3 bytes, is not permitted.
  if (length_size == 3) return std::nullopt;
  return std::pair{length_size, std::move(sets)};
}

// For H.264 only whole slices count, types 1 (ordinary) and 5 (of a keyframe); data partitions,
// types 2 to 4, do not.
bool is_vcl(bool hevc, uint8_t type) { return hevc ? (type <= 9 || (type >= 16 && type <= 21)) : (type == 1 || type == 5); }

// Whether a NAL unit's bytes are free of what emulation prevention rules out of every unit:
// 00 00 followed by 00, 01 or 02 (the encoder puts 03 after any 00 00 that would be). A run of
// zeros written over a unit, or a unit cut into by other bytes, breaks it.
bool emulation_prevented(Bytes nal) {
  const uint8_t* p = nal.data();
  const uint8_t* const end = p + nal.size();
  while (end - p > 2) {
    // The search leaves out the last two bytes so that zero[1] and zero[2] can be read. Example:
    // 00 00 03 01 passes because the third byte is 3, while 65 00 00 01 fails.
    const auto* zero = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p - 2)));
    if (!zero) return true;
    if (zero[1] == 0 && zero[2] <= 2) return false;
    p = zero + 1;
  }
  return true;
}

// Whether one H.264/H.265 sample is sound: NAL units whose length fields fill it exactly, no
// unit with its forbidden bit set or with bytes emulation prevention rules out, every slice
// with a slice header that parses against the parameter sets, and at least one slice.
// Parameter sets carried in the stream are taken in.
bool video_sample_sound(media::NalStreamParser& parser, Bytes sample) {
  const uint32_t ls = parser.length_size;
  uint64_t pos = 0;
  bool slice = false;
  while (pos < sample.size()) {
    if (sample.size() - pos < ls) return false;
    uint64_t len = 0;
    for (uint32_t i = 0; i < ls; ++i) len = (len << 8) | sample[static_cast<size_t>(pos + i)];
    pos += ls;
    // Besides being damage, a zero length would leave no nal[0] to read below.
    if (len == 0 || len > sample.size() - pos) return false;
    const Bytes nal = sample.subspan(static_cast<size_t>(pos), static_cast<size_t>(len));
    pos += len;
    if ((nal[0] & 0x80) || !emulation_prevented(nal)) return false;
    // The header byte is laid out differently in each codec. Example: 0x65 is H.264 type 5, and
    // 0x26 is H.265 type 19, both slices of a keyframe.
    const auto type = static_cast<uint8_t>(parser.hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F);
    if (is_vcl(parser.hevc, type)) {
      if (media::classify_nal(parser, nal).nal_class != media::NalClass::Slice) return false;
      slice = true;
    } else if (parser.hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8)) {
      // Taken in at their place in the sample, so that slices after them are parsed against the
      // new sets.
      media::add_parameter_set(parser, nal, true);
    }
  }
  return slice;
}

struct SampleCheck {
  // samples counts only those that lie inside the file. A zeroed sample is also counted in bad.
  uint64_t samples = 0, bad = 0, zeroed = 0, keyframes_bad = 0;
  uint64_t video_samples = 0, video_bad = 0;
  uint64_t audio_samples = 0, audio_bad = 0;
  bool cancelled = false;
};

// How the frames of a sound track are read: AAC raw data blocks against their configuration,
// or MPEG audio frames that fill each sample.
struct AudioCheck {
  std::optional<media::AacCoreConfig> aac;
  bool mpeg_audio = false;
  bool active() const { return aac.has_value() || mpeg_audio; }
};

// The sample entry's code picks the check; for "mp4a" the object type in its descriptor decides
// between AAC and MPEG audio. Anything else, or AAC without a readable configuration, leaves the
// check inactive.
AudioCheck audio_check_of(Bytes b, const media::SampleEntryRef& entry) {
  AudioCheck check;
  const Bytes bytes = b.subspan(static_cast<size_t>(entry.start), static_cast<size_t>(entry.end - entry.start));
  if (entry.fourcc == media::fourcc(".mp3")) {
    check.mpeg_audio = true;
  } else if (entry.fourcc == media::fourcc("mp4a")) {
    const auto type = media::esds_object_type(bytes);
    if (type == 0x40) {
      if (const auto asc = media::find_audio_specific_config(bytes)) check.aac = media::aac_core_config(*asc);
    } else if (type == 0x69 || type == 0x6B) {
      check.mpeg_audio = true;
    }
  }
  return check;
}

// Every sample of every track read against its size: a sample of zeros is lost whatever the
// codec; a video sample must hold a well-formed H.264/H.265 bitstream.
SampleCheck check_samples(Bytes b, const CancelFlag& cancel) {
  SampleCheck out;
  auto parsed = media::analyze_mp4_tracks(b, cancel);
  if (!parsed) {
    // No result may mean a cancelled run or a file that could not be analysed. In the second case
    // the counts stay zero, and the verdict rests on the tables alone.
    out.cancelled = cancel.is_cancelled();
    return out;
  }
  if (!parsed->moov) return out;
  for (const media::Mp4Track& track : parsed->moov->tracks) {
    // One parser per track, as its parameter sets have to carry over from sample to sample. When
    // it stays empty, the samples are tested only for missing or zeroed data.
    std::optional<media::NalStreamParser> parser;
    const auto sample_entry = media::first_sample_entry(b, track.stsd.payload_start, track.stsd.end);
    // Uncompressed audio may be silence, all zeros; a compressed frame of zeros is no frame.
    static constexpr std::array<std::string_view, 11> kPcm = {"NONE", "raw ", "twos", "sowt", "lpcm", "in24",
                                                              "in32", "fl32", "fl64", "ulaw", "alaw"};
    const bool pcm = sample_entry && std::any_of(kPcm.begin(), kPcm.end(), [&](std::string_view f) {
                       return std::string_view(reinterpret_cast<const char*>(sample_entry->fourcc.data()), 4) == f;
                     });
    // MPEG-4 Part 2 video: every sample holds a video object plane, whose start code comes
    // after at most the sequence headers of a keyframe.
    const bool mpeg4_part2 = track.handler == media::fourcc("vide") && sample_entry &&
                             sample_entry->fourcc == media::fourcc("mp4v");
    const AudioCheck audio =
        track.handler == media::fourcc("soun") && sample_entry ? audio_check_of(b, *sample_entry) : AudioCheck{};
    if (track.handler == media::fourcc("vide")) {
      if (const auto& entry = sample_entry) {
        const bool avc = entry->fourcc == media::fourcc("avc1") || entry->fourcc == media::fourcc("avc3");
        const bool hevc = entry->fourcc == media::fourcc("hev1") || entry->fourcc == media::fourcc("hvc1");
        if (avc || hevc) {
          // The fixed fields of a visual sample entry, box header included, take this many bytes;
          // the child boxes with the codec's configuration follow.
          constexpr uint64_t kVisualSampleEntryHeader = 86;
          const auto children = media::read_child_boxes(b, entry->start + kVisualSampleEntryHeader, entry->end);
          if (const auto config = media::first_child(children, hevc ? media::fourcc("hvcC") : media::fourcc("avcC"))) {
            const Bytes payload = b.subspan(static_cast<size_t>(config->payload_start),
                                            static_cast<size_t>(config->end - config->payload_start));
            if (auto cfg = codec_config(payload, hevc)) {
              parser = media::new_nal_stream_parser(hevc, cfg->first, UINT32_MAX);
              // Has to happen before the first sample, because slices cannot be parsed without the
              // sets they refer to.
              for (Bytes set : cfg->second) media::add_parameter_set(*parser, set, false);
            }
          }
        }
      }
    }
    const media::SampleTables& t = track.tables;
    std::vector<bool> keyframe;
    // The table lists keyframes by sample number counted from 1, so entry 1 marks index 0. Without
    // the table every sample is a keyframe, which the test further down takes into account.
    if (t.stss) {
      keyframe.assign(static_cast<size_t>(std::min<uint64_t>(t.sample_count, media::kMaxTableEntries)), false);
      for (uint32_t k : *t.stss)
        if (k >= 1 && k <= keyframe.size()) keyframe[k - 1] = true;
    }
    uint64_t index = 0;
    // A track's chunks lie in the file's order.
    media::WalkWindow window(b);
    for (const media::ChunkRef& chunk : t.chunks) {
      uint64_t at = chunk.offset;
      window.at(at);
      for (uint32_t s = 0; s < chunk.samples && index < t.sample_count; ++s, ++index) {
        if (index % 4096 == 4095 && cancel.is_cancelled()) {
          out.cancelled = true;
          return out;
        }
        const uint64_t size = t.sizes.size_of(index);
        // Samples past the end of the file are the sample-table check's finding.
        if (at == UINT64_MAX || at > b.size() || size > b.size() - at) break;
        const Bytes sample = b.subspan(static_cast<size_t>(at), static_cast<size_t>(size));
        at += size;
        ++out.samples;
        // Only picture and sound are held to it: a timecode or text sample may well be zeros.
        const bool av = track.handler == media::fourcc("vide") || track.handler == media::fourcc("soun");
        // Tracks of other kinds always pass. An empty picture or sound sample fails but is not
        // counted as zeroed, and zeros in PCM pass as silence.
        bool sound = !av || (size > 0 && (pcm || !all_zero(sample)));
        if (av && size > 0 && !sound) ++out.zeroed;
        if (parser || mpeg4_part2) {
          ++out.video_samples;
          // A sample already known to be lost is not handed to the parser, and it still counts as
          // bad in the line below.
          if (sound) sound = parser ? video_sample_sound(*parser, sample) : media::mpeg4_visual_sample_sound(sample);
          if (!sound) ++out.video_bad;
        } else if (audio.active()) {
          ++out.audio_samples;
          if (sound) sound = audio.aac ? media::aac_frame_sound(*audio.aac, sample) : media::mpeg_audio_sample_sound(sample);
          if (!sound) ++out.audio_bad;
        }
        if (!sound) {
          ++out.bad;
          if ((parser || mpeg4_part2) && (!t.stss || (index < keyframe.size() && keyframe[index]))) ++out.keyframes_bad;
        }
      }
    }
  }
  return out;
}

}  // namespace

// Lists the boxes side by side in [start, end) without going into them. It ends quietly at the
// first unreadable header or at kMaxListedBoxes, so a short list is no proof that nothing follows;
// box ends are clipped to end.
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

// Walks the top-level boxes, requires a plausible first box and a moov, then checks each track's
// tables against the mdat ranges and finally the samples' bytes. Findings on the way set lowered,
// while only a loss of everything is Invalid.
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
    // Clipped to the file, so later reads through these ranges stay inside it. As the walk moves
    // forward only, mdats comes out sorted, which inside_some needs for its binary search.
    const Range range{std::min(h.payload, n), std::min(h.end, n)};
    if (is(h.type, "mdat")) mdats.push_back(range);
    if (is(h.type, "moov")) moov = range;
    if (is(h.type, "moof")) moof = true;
    // The box was already recorded above, so a media-data box cut by the end of the file still
    // counts with the part that is there.
    if (h.end > n) {
      truncated = true;
      break;
    }
    pos = h.end;
  }
  std::vector<std::string> issues{"structure_only"};
  // Moves issues into the report, so it can be called only once, as the value returned.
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
  // Once set it is never cleared; at the end it decides between PartiallyValid and Validated.
  bool lowered = truncated || inconsistent;
  const auto children = list_isobmff_boxes(b, moov->start, moov->end);
  if (!first_child(children, "mvhd")) {
    issues.push_back("mp4.mvhd_missing");
    lowered = true;
  }
  // Either sign is enough: mvex announces fragments, and moof is a fragment itself.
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
    // Tracks are numbered from 1 in the issue strings, and one without a sample table keeps its
    // number.
    ++tracks;
    const auto trak_children = list_isobmff_boxes(b, trak.payload, trak.end);
    const IsoBox* mdia = first_child(trak_children, "mdia");
    const IsoBox* minf = nullptr;
    const IsoBox* stbl = nullptr;
    // Declared outside the blocks that fill them because minf and stbl point into them.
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
  // The tables can be well formed and yet lead to no media at all, as when the data was lost or
  // replaced; nothing could then be played, so reading the samples is not worth starting.
  if (totals.checked > 0 && totals.inside == 0) {
    issues.push_back("mp4.no_chunk_inside_mdat");
    return verdict(IntegrityStatus::Invalid);
  }
  // The samples' own bytes: what a player would be handed.
  const SampleCheck samples = check_samples(b, cancel);
  if (samples.cancelled) return cancelled_report(kIso);
  if (samples.bad > 0) {
    issues.push_back(fmt::format("mp4.samples_damaged:{}/{}", samples.bad, samples.samples));
    if (samples.zeroed > 0) issues.push_back(fmt::format("mp4.samples_zeroed:{}", samples.zeroed));
    if (samples.video_bad > 0)
      issues.push_back(fmt::format("mp4.video_samples_bad_bitstream:{}/{}", samples.video_bad, samples.video_samples));
    if (samples.audio_bad > 0)
      issues.push_back(fmt::format("mp4.audio_samples_bad_bitstream:{}/{}", samples.audio_bad, samples.audio_samples));
    if (samples.keyframes_bad > 0) issues.push_back(fmt::format("mp4.keyframes_damaged:{}", samples.keyframes_bad));
    lowered = true;
    // Some good samples leave the file partly usable, but when every sample read is damaged
    // nothing is left of it.
    if (samples.bad == samples.samples) return verdict(IntegrityStatus::Invalid);
  }
  // How far the frame checks went: the samples whose bitstream was read, besides their bytes.
  if (samples.video_samples + samples.audio_samples > 0)
    issues.push_back(fmt::format("mp4.bitstream_checked:video {}, audio {}", samples.video_samples, samples.audio_samples));
  return verdict(lowered ? IntegrityStatus::PartiallyValid : IntegrityStatus::Validated);
}

}  // namespace vl::formats
