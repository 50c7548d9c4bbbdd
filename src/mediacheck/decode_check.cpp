#include "mediacheck/decode_check.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "formats/media/media_common.h"
#include "formats/media/mp3_frames.h"
#include "formats/media/mp4_box.h"
#include "formats/media/mp4_movie.h"
#include "platform/executor.h"
#include "platform/file_system.h"
#include "platform/mapped_file.h"
#include "platform/process.h"

namespace vl::mediacheck {

bool is_probed_media_kind(FileKind kind) {
  switch (kind) {
    case FileKind::Mp4: case FileKind::Mov: case FileKind::Avi: case FileKind::Mkv: case FileKind::Mp3:
    case FileKind::Wav: case FileKind::Flac: case FileKind::Wmv: case FileKind::Flv: case FileKind::Mpg:
    case FileKind::Mts: case FileKind::ThreeGp: case FileKind::Wma: case FileKind::M4a: case FileKind::Ogg:
    case FileKind::Aac: case FileKind::Aiff:
      return true;
    default:
      return false;
  }
}

std::optional<std::string> probed_file(const std::optional<std::string>& ffprobe, const std::string& path,
                                       FileKind kind) {
  if (!ffprobe || !is_probed_media_kind(kind)) return std::nullopt;
  auto absolute = platform::absolute_path(path);
  if (!absolute) return std::nullopt;
  return std::move(*absolute);
}

namespace {

struct StreamCounts {
  uint64_t video = 0;
  uint64_t audio = 0;
  bool any = false;  // a "<type>,<count>" line was read
};

StreamCounts stream_counts(const std::string& stdout_text) {
  StreamCounts c;
  size_t at = 0;
  while (at < stdout_text.size()) {
    size_t end = stdout_text.find('\n', at);
    if (end == std::string::npos) end = stdout_text.size();
    // "<type>,<frames decoded>" for each stream, or "frame,<type>[,<subsections>]" (or
    // "<type>") for each frame decoded.
    std::string_view line = std::string_view(stdout_text).substr(at, end - at);
    at = end + 1;
    if (line.starts_with("frame,")) {
      line.remove_prefix(6);
      if (line.starts_with("video")) ++c.video;
      else if (line.starts_with("audio")) ++c.audio;
      continue;
    }
    const size_t comma = line.find(',');
    if (comma == std::string_view::npos) {
      if (line.starts_with("video")) ++c.video;
      else if (line.starts_with("audio")) ++c.audio;
      continue;
    }
    const std::string_view type = line.substr(0, comma);
    // The count may be followed by fields of the stream's subsections.
    std::string_view count = line.substr(comma + 1);
    count = count.substr(0, count.find(','));
    while (!count.empty() && (count.back() == '\r' || count.back() == ' ')) count.remove_suffix(1);
    uint64_t n = 0;
    const auto parsed = std::from_chars(count.data(), count.data() + count.size(), n);
    if (parsed.ec != std::errc{} || parsed.ptr != count.data() + count.size()) continue;
    c.any = true;
    if (type == "video") c.video += n;
    else if (type == "audio") c.audio += n;
  }
  return c;
}

// The lines of a run's error text that count as the decoders' messages: not empty once
// trailing spaces are taken off.
std::vector<std::string_view> error_lines(const std::string& stderr_text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < stderr_text.size()) {
    size_t end = stderr_text.find('\n', at);
    if (end == std::string::npos) end = stderr_text.size();
    std::string_view line = std::string_view(stderr_text).substr(at, end - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

}  // namespace

namespace {

// How far a decode went: "media.frames_decoded:video <v> frame(s), audio <a> frame(s)", the
// video counted in keyframes when only they were decoded.
std::string frames_decoded_issue(uint64_t video, uint64_t audio, DecodedFrames frames) {
  return fmt::format("media.frames_decoded:video {} {}(s), audio {} frame(s)", video,
                     frames == DecodedFrames::Keyframes ? "keyframe" : "frame", audio);
}

}  // namespace

ValidationReport decode_check_report(int32_t exit_code, const std::string& stdout_text, const std::string& stderr_text,
                                     DecodedFrames frames) {
  const StreamCounts counts = stream_counts(stdout_text);
  const uint64_t video = counts.video, audio = counts.audio;
  const auto lines = error_lines(stderr_text);
  const uint64_t errors = lines.size();
  const std::string first = lines.empty() ? std::string() : std::string(lines.front().substr(0, 200));
  ValidationReport r{"ffmpeg-decode", {}, IntegrityStatus::Validated};
  r.issues.push_back(frames_decoded_issue(video, audio, frames));
  if (errors > 0) r.issues.push_back("media.decode_errors:" + std::to_string(errors) + ": " + first);
  if (exit_code != 0) r.issues.push_back("media.decoder_exit:" + std::to_string(exit_code));
  if (video + audio == 0) {
    r.issues.emplace_back("media.nothing_decoded");
    r.status = IntegrityStatus::Invalid;
  } else if (errors > 0 || exit_code != 0) {
    r.status = IntegrityStatus::PartiallyValid;
  } else if (frames == DecodedFrames::Keyframes && video > 0) {
    // The pictures between the keyframes were not decoded: sound keyframes say nothing of them.
    r.status = IntegrityStatus::Unknown;
  }
  return r;
}

uint64_t decode_check_time_limit(uint64_t bytes) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const uint64_t whole = (bytes / kGiB) * kDecodeCheckSecondsPerGiB;
  const uint64_t part = ((bytes % kGiB) * kDecodeCheckSecondsPerGiB + kGiB - 1) / kGiB;
  return std::max(kDecodeCheckTimeLimitSeconds, whole + part);
}

uint64_t decode_check_time_limit(uint64_t bytes, double recorded_seconds) {
  const uint64_t by_bytes = decode_check_time_limit(bytes);
  if (!std::isfinite(recorded_seconds) || recorded_seconds <= 0) return by_bytes;
  // Compared in floating point: a header may claim any length.
  const double most = static_cast<double>(by_bytes) * kDecodeCheckRecordedLimitFactor;
  const double by_length = std::min(most, std::ceil(recorded_seconds * kDecodeCheckSecondsPerRecordedSecond));
  return std::max(by_bytes, static_cast<uint64_t>(by_length));
}

namespace {

// The fields of a frame header that the MP3 demuxer compares between the first frame it
// reads and the next before it starts there: sync, version, layer, sample rate, channel mode,
// copyright, original and emphasis.
constexpr uint32_t kDemuxerStartMask = 0xFFFE0CCFu;
// The demuxer looks for a VBR header in the first frame it reads at most this far in.
constexpr uint64_t kVbrTagReach = 64;

bool holds_vbr_tag(formats::Bytes b, uint64_t at) {
  const uint64_t end = std::min<uint64_t>(b.size(), at + kVbrTagReach);
  for (uint64_t p = at; p + 4 <= end; ++p) {
    const uint8_t* q = b.data() + p;
    if (std::memcmp(q, "Xing", 4) == 0 || std::memcmp(q, "Info", 4) == 0 || std::memcmp(q, "VBRI", 4) == 0) return true;
  }
  return false;
}

// Whether a decode of the bytes from the frame at `at` (followed by a frame at `next`) starts
// on that frame: the demuxer takes it when the next header agrees with it, and treats it as
// audio when it holds no VBR header.
bool decode_starts_at(formats::Bytes b, uint64_t at, uint64_t next) {
  if (next <= at || next + 4 > b.size()) return false;
  return ((be32(b, static_cast<size_t>(at)) ^ be32(b, static_cast<size_t>(next))) & kDemuxerStartMask) == 0 &&
         !holds_vbr_tag(b, at);
}

// The header fields that set a frame's sample count and rate: sync, version, layer, sample
// rate. Frames that agree in them each advance the decode's clock by the same samples.
constexpr uint32_t kSameClockMask = 0xFFFE0C00u;

// What the MP3 demuxer makes of the first frame when it holds a VBR header: it skips the frame
// when the header gives a frame count or a byte count. A LAME tag (from LAME or FFmpeg) also
// has the decode drop the encoder's delay at the start and, with a frame count, the padding at
// the end: every frame whose first sample lies at or past `frames * spf - padding + 529`, and
// before `frames * spf`, is dropped once decoded.
struct HeaderFrame {
  bool skipped = false;
  bool delays = false;
  uint64_t frames = 0;        // as the header gives it
  uint64_t stream_bytes = 0;  // as the header gives it
  uint64_t padding = 0;
  uint64_t samples_per_frame = 0;
};

// Reads the first frame at `at` as the demuxer does (the same places, the same order). None
// when it holds a form the ranges do not follow (both a Xing and a VBRI header, or fields past
// the file's end): the file is then decoded whole.
std::optional<HeaderFrame> read_header_frame(formats::Bytes b, uint64_t at) {
  const uint64_t size = b.size();
  auto field = [&](uint64_t p, unsigned n) -> std::optional<uint64_t> {
    if (p > size || size - p < n) return std::nullopt;
    uint64_t v = 0;
    for (unsigned k = 0; k < n; ++k) v = (v << 8) | b[static_cast<size_t>(p + k)];
    return v;
  };
  HeaderFrame h;
  const auto header = field(at, 4);
  if (!header) return std::nullopt;
  const uint32_t version = (*header >> 19) & 3, layer = (*header >> 17) & 3, mode = (*header >> 6) & 3;
  if (layer != 1) return h;  // not Layer III: no VBR header is looked for
  const bool lsf = version != 3;
  h.samples_per_frame = lsf ? 576 : 1152;
  static constexpr uint64_t kXingOffset[2][2] = {{32, 17}, {17, 9}};
  uint64_t p = at + 4 + kXingOffset[lsf ? 1 : 0][mode == 3 ? 1 : 0];
  const auto code = field(p, 4);
  if (!code) return std::nullopt;
  bool xing = false;
  if (*code == 0x58696E67u || *code == 0x496E666Fu) {  // "Xing", "Info"
    xing = true;
    const auto flags = field(p + 4, 4);
    if (!flags) return std::nullopt;
    p += 8;
    if (*flags & 1) {
      const auto v = field(p, 4);
      if (!v) return std::nullopt;
      h.frames = *v;
      p += 4;
    }
    if (*flags & 2) {
      const auto v = field(p, 4);
      if (!v) return std::nullopt;
      h.stream_bytes = *v;
      p += 4;
    }
    if (*flags & 4) p += 100;  // table of contents
    if (*flags & 8) p += 4;    // quality
    const auto encoder = field(p, 4);
    // After the 9 bytes of the encoder's name: revision, low-pass, peak, two gains, flags and
    // bit rate, then 12 bits of delay and 12 of padding.
    const auto delays = field(p + 9 + 1 + 1 + 4 + 2 + 2 + 1 + 1, 3);
    if (!encoder || !delays) return std::nullopt;
    if (*encoder == 0x4C414D45u || *encoder == 0x4C617666u || *encoder == 0x4C617663u) {  // "LAME", "Lavf", "Lavc"
      h.delays = true;
      h.padding = *delays & 4095;
    }
  }
  const auto vbri = field(at + 36, 4);
  if (!vbri) return std::nullopt;
  if (*vbri == 0x56425249u) {  // "VBRI"
    const auto tag_version = field(at + 40, 2);
    if (!tag_version) return std::nullopt;
    if (*tag_version == 1) {
      if (xing) return std::nullopt;
      const auto bytes = field(at + 46, 4), frames = field(at + 50, 4);
      if (!bytes || !frames) return std::nullopt;
      h.stream_bytes = *bytes;
      h.frames = *frames;
    }
  }
  h.skipped = h.frames != 0 || h.stream_bytes != 0;
  return h;
}

// The frame count the demuxer keeps from a Xing header, read from a file (or a range from its
// start) of `size` bytes: none when the bytes after the header's code outgrow the header's
// byte count by more than a sixteenth (it takes the file for several joined together).
uint64_t kept_frame_count(const HeaderFrame& h, uint64_t at, uint64_t size) {
  const uint64_t after = size >= at + 4 ? size - (at + 4) : 0;
  if (after == 0 || h.stream_bytes == 0) return h.frames;
  const uint64_t low = std::min(after, h.stream_bytes), high = std::max(after, h.stream_bytes);
  return after > h.stream_bytes && high - low > (low >> 4) ? 0 : h.frames;
}

// How many ranges a decode of `span` bytes is cut into at most: up to `most`, each at least
// min_segment long and the first at least first_min_segment; below 2, it is decoded whole.
uint64_t range_count(uint64_t span, uint64_t min_segment, uint64_t first_min_segment, uint64_t most) {
  min_segment = std::max<uint64_t>(min_segment, 1);
  first_min_segment = std::max(first_min_segment, min_segment);
  if (most < 2 || span < first_min_segment || span - first_min_segment < min_segment) return 1;
  return std::min(most, 1 + (span - first_min_segment) / min_segment);
}

// The ranges the options allow at most: max_segments, or one for each core when it is 0.
unsigned most_ranges(const DecodeCheckOptions& options) {
  return options.max_segments != 0 ? options.max_segments : std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::vector<DecodeSegment> plan_mp3_decode_segments(formats::Bytes b, uint64_t min_segment,
                                                    uint64_t first_min_segment, unsigned max_segments,
                                                    const CancelFlag& cancel) {
  namespace media = formats::media;
  const uint64_t size = b.size();
  min_segment = std::max<uint64_t>(min_segment, 1);
  first_min_segment = std::max(first_min_segment, min_segment);
  if (range_count(size, min_segment, first_min_segment, max_segments) < 2) return {};
  const auto scanned = media::scan_mp3_frames(b, cancel);
  if (!scanned || scanned->runs.empty()) return {};
  const media::Mp3Layout& layout = *scanned;
  // The decode reads an ID3v2 tag as one only with these bytes as they are; what it skips as
  // junk before the first frame it could take up anywhere.
  if (layout.leading_garbage || layout.id3v2_problem != media::Id3v2Problem::None) return {};
  uint64_t audio_start = 0;
  if (layout.id3v2_tag) {
    if (b[3] == 0xFF || b[4] == 0xFF) return {};
    audio_start = layout.id3v2_tag->end;
  }
  const media::Mp3FrameRun& run = layout.runs.front();
  if (run.offset != audio_start || run.count <= kDecodeSegmentPrerollFrames + 3) return {};
  const auto header_frame = read_header_frame(b, run.offset);
  if (!header_frame) return {};
  const HeaderFrame& hf = *header_frame;
  // The frames of the run, from the one the decode starts on: frame k's start.
  const uint64_t first_audio = hf.skipped ? 1 : 0;
  auto frame_after = [&](uint64_t at) { return at + media::mp3_frame_length(b, at); };
  uint64_t audio_at = run.offset;
  if (hf.skipped) {
    // After the skipped frame the demuxer starts where two headers agree: the next frame.
    audio_at = frame_after(run.offset);
    const uint64_t second = frame_after(audio_at);
    if (audio_at == run.offset || second == audio_at || second + 4 > b.size() ||
        ((be32(b, static_cast<size_t>(audio_at)) ^ be32(b, static_cast<size_t>(second))) & kDemuxerStartMask) != 0) {
      return {};
    }
  } else if (!decode_starts_at(b, run.offset, frame_after(run.offset))) {
    return {};
  }

  // With a LAME tag, the frames from `dropped_from` on (audio frames counted from 0) up to the
  // header's count are the padding the decode drops. The first range, whose run reads the
  // header as the whole decode does (but on fewer bytes), must end before them; when the
  // whole decode drops them, they become a range of their own.
  uint64_t dropped_from = UINT64_MAX, dropped_to = 0;
  if (hf.delays && hf.frames != 0) {
    const uint64_t spf = hf.samples_per_frame;
    const uint64_t last = hf.frames * spf;
    const uint64_t first = last + 529 > hf.padding ? last + 529 - hf.padding : 0;
    dropped_from = (first + spf - 1) / spf;
    const uint64_t chain = run.count - first_audio;
    if (dropped_from < hf.frames && kept_frame_count(hf, run.offset, size) != 0) {
      if (hf.frames <= chain) {
        dropped_to = hf.frames;
      } else if (layout.runs.size() == 1 && run.end == layout.audio_end && !layout.truncated_frame &&
                 !layout.trailing_garbage) {
        // A count past the chain's end, with only tags after the chain: no frame comes after
        // it, so only the chain's own frames can be dropped.
        if (dropped_from < chain) dropped_to = chain;
      } else {
        return {};
      }
    }
  }
  // The starts of the drop's own range and preroll, of the frame after it and of that one's
  // preroll; the frames up to it must all keep the clock of the first.
  uint64_t drop_start = 0, drop_own = 0, drop_end = 0, tail_start = 0;
  if (dropped_to != 0) {
    if (dropped_from < kDecodeSegmentPrerollFrames || run.count < first_audio + dropped_to) return {};
    const uint32_t clock = be32(b, static_cast<size_t>(audio_at)) & kSameClockMask;
    uint64_t at = audio_at;
    formats::media::ReadAhead ahead(b);
    for (uint64_t k = 0; k < dropped_to; ++k) {
      if ((k & 4095) == 0 && cancel.is_cancelled()) return {};
      ahead.at(at);
      if ((be32(b, static_cast<size_t>(at)) & kSameClockMask) != clock) return {};
      if (k + kDecodeSegmentPrerollFrames == dropped_from) drop_start = at;
      if (k == dropped_from) drop_own = at;
      if (k + kDecodeSegmentPrerollFrames == dropped_to) tail_start = at;
      // Every frame up to the drop's end whole: a range that ended inside a frame would hand
      // the parser fewer bytes than the whole decode does.
      const uint64_t next = frame_after(at);
      if (next <= at || next > (first_audio + k + 1 == run.count ? run.end : size)) return {};
      at = next;
    }
    drop_end = at;
    if (!decode_starts_at(b, drop_start, frame_after(drop_start))) return {};
    if (drop_end < size && (dropped_to < kDecodeSegmentPrerollFrames ||
                            !decode_starts_at(b, tail_start, frame_after(tail_start)))) {
      return {};
    }
  }
  // Where the ranges cut from the chain end, and how many they may be.
  const uint64_t span_end = dropped_to != 0 ? drop_own : size;
  const unsigned extra = dropped_to == 0 ? 0 : (drop_end < size ? 2 : 1);
  if (max_segments < 2 + extra) return {};
  const uint64_t n = range_count(span_end, min_segment, first_min_segment, max_segments - extra);
  if (n < 2) return {};

  std::vector<DecodeSegment> out{DecodeSegment{0, 0, 0}};
  // The starts of the last frames walked, so that a range can begin its preroll there.
  constexpr uint64_t kRing = kDecodeSegmentPrerollFrames + 1;
  uint64_t ring[kRing] = {};
  // The first cut after first_min_segment, the others spread evenly over what is left.
  uint64_t target = std::max(first_min_segment, span_end / n);
  uint64_t at = run.offset;
  formats::media::ReadAhead ahead(b);
  for (uint64_t i = 0; i < run.count && at < span_end; ++i) {
    if ((i & 4095) == 0 && cancel.is_cancelled()) return {};
    ahead.at(at);
    ring[i % kRing] = at;
    if (i >= first_audio + kDecodeSegmentPrerollFrames && at >= target && at - out.back().own_start >= min_segment &&
        span_end - at >= min_segment) {
      const uint64_t preroll = ring[(i - kDecodeSegmentPrerollFrames) % kRing];
      const uint64_t after = ring[(i - kDecodeSegmentPrerollFrames + 1) % kRing];
      if (decode_starts_at(b, preroll, after)) {
        // The first range holds no frame the decode drops as padding.
        if (out.size() == 1 && i - first_audio > dropped_from) return {};
        out.back().end = at;
        out.push_back(DecodeSegment{preroll, at, 0});
        if (out.size() == n) break;
        target = at + (span_end - at) / (n - out.size() + 1);
      }
    }
    const uint64_t length = i + 1 == run.count ? run.end - at : media::mp3_frame_length(b, at);
    if (length == 0) return {};
    at += length;
  }
  if (out.size() < 2) return {};
  out.back().end = span_end;
  if (dropped_to != 0) {
    out.push_back(DecodeSegment{drop_start, drop_own, drop_end, true});
    if (drop_end < size) out.push_back(DecodeSegment{tail_start, drop_end, size});
  }
  return out;
}

namespace {

ValidationReport decode_incomplete() {
  return ValidationReport{"ffmpeg-decode", {"media.decode_check_incomplete"}, IntegrityStatus::Unknown};
}

// A decode that ran out of its time: how far it had come (the frames its runs had printed by
// then) beside the finding that it did not finish.
ValidationReport decode_out_of_time(uint64_t video, uint64_t audio, DecodedFrames frames) {
  ValidationReport r = decode_incomplete();
  r.issues.push_back(frames_decoded_issue(video, audio, frames));
  return r;
}

platform::ToolExtras decode_extras() {
  platform::ToolExtras extras;
  extras.address_space_limit = kDecodeCheckAddressSpace;
  // Libraries that FFmpeg's filters pull in set up thread pools as they load (OpenBLAS reserves
  // buffers for every core, and under the limit retries for ever): one thread each keeps them
  // small; the decode does not use them.
  extras.environment = {{"OPENBLAS_NUM_THREADS", "1"}, {"OMP_NUM_THREADS", "1"}};
  return extras;
}

// The size of the file at path, 0 when it cannot be told.
uint64_t file_size_of(const std::string& path) {
  const auto info = platform::path_info(path);
  return info && info->is_regular() ? info->size : 0;
}

// Output this close to the capture limit may have been cut.
constexpr size_t kLineMargin = 4096;

// The decode of the whole file in one run, within `limit` seconds.
std::optional<ValidationReport> decode_whole(const std::string& ffprobe, const std::string& absolute,
                                             DecodedFrames frames, uint64_t limit, const CancelFlag& cancel) {
  // -skip_frame nokey leaves the video frames between keyframes out (audio frames are all key
  // frames), so that a check of keyframes only costs a fraction of playing.
  std::vector<std::string> common = {"-v", "error", "-protocol_whitelist", "file"};
  if (frames == DecodedFrames::Keyframes) common.insert(common.end(), {"-skip_frame", "nokey"});
  // Every frame is decoded and counted, and only the counts are printed, one line a stream.
  std::vector<std::string> counted = common;
  counted.insert(counted.end(), {"-count_frames", "-show_entries", "stream=codec_type,nb_read_frames", "-of", "csv=p=0",
                                 "file:" + absolute});
  // The same decode with a line for each frame as it is decoded: the counts come only after
  // the last frame, so a decoder that fails on the way, or a decode that runs out of time, is
  // told by this one how far it came. A line a frame may take a long recording past what the
  // capture of the output holds: the counts are then asked for.
  std::vector<std::string> listed = common;
  // Each line is named for its section, so that a frame's line, which may go on with fields of
  // its side data, is never read as a count.
  listed.insert(listed.end(), {"-show_entries", "frame=media_type", "-of", "csv=p=1", "file:" + absolute});
  const platform::ToolExtras extras = decode_extras();
  const auto run = [&](const std::vector<std::string>& args) {
    return platform::run_tool_process(ffprobe, args, std::nullopt, limit, cancel, {}, extras);
  };
  // A decode of every frame may take long: it lists its frames as they come.
  bool listing = frames == DecodedFrames::Every;
  auto ran = run(listing ? listed : counted);
  if (listing && ran && ran->exit_code && ran->stdout_text.size() + kLineMargin > platform::kToolCaptureLimit) {
    listing = false;
    ran = run(counted);
  } else if (!listing && ran && ran->exit_code && *ran->exit_code != 0 &&
             ran->stdout_text.find(',') == std::string::npos) {
    listing = true;
    ran = run(listed);
  }
  if (!ran) return std::nullopt;
  if (ran->cancelled) return decode_incomplete();
  if (ran->timed_out) {
    // Only a listing tells how far a decode cut off came.
    if (!listing) return decode_incomplete();
    const StreamCounts c = stream_counts(ran->stdout_text);
    return decode_out_of_time(c.video, c.audio, frames);
  }
  return decode_check_report(*ran->exit_code, ran->stdout_text, ran->stderr_text, frames);
}

// Where the decode of an MP3 may be cut, from a read-only mapping of it; none when it may not.
std::vector<DecodeSegment> plan_file_segments(const std::string& absolute, const DecodeCheckOptions& options,
                                              const CancelFlag& cancel) {
  const unsigned most = most_ranges(options);
  if (most < 2) return {};
  auto fd = platform::open_read_only(absolute);
  if (!fd) return {};
  const auto info = platform::path_info(fd->get());
  if (!info || !info->is_regular() || info->size == 0) return {};
  auto mapped = platform::MappedFile::map_read_only(fd->get(), info->size);
  if (!mapped) return {};
  std::vector<DecodeSegment> plan;
  {
    platform::MappedReadGuard guard(**mapped);
    // The plan's walks give back the pages they have left behind: the copy is never mapped in whole.
    const platform::MappedFile& map = **mapped;
    const formats::media::WalkedScope walked(map.bytes(), [&map](uint64_t offset, uint64_t length) { map.release(offset, length); });
    plan = plan_mp3_decode_segments((*mapped)->bytes(), options.min_segment_bytes, options.first_min_segment_bytes, most,
                                    cancel);
  }
  // A page that could not be read was read as zeros: the plan rests on nothing.
  if ((*mapped)->damaged()) return {};
  return plan;
}

struct SegmentRun {
  std::optional<platform::ToolRun> ran;  // none: not started
};

// One range's run: a waiting run fed the range (slot), or one started with args that read it
// in place.
struct RangeRun {
  std::vector<std::string> args;
  uint64_t limit = 0;
  std::optional<size_t> slot;
  platform::ToolInputRange fed;
};

}  // namespace

struct WaitingDecodeRuns::Impl {
  struct Job {
    platform::ToolInputRange input;
    uint64_t limit = 0;
    const CancelFlag* stop = nullptr;
    const CancelFlag* cancel = nullptr;
  };
  struct Slot {
    bool first = false;  // probes its input, for the first range
    bool taken = false;
    std::optional<Job> job;
    bool done = false;
    std::optional<platform::ToolRun> ran;
  };

  Impl(platform::Executor& executor, std::vector<Slot> made)
      : slots(std::move(made)), group(executor, "vl-decode-wait", static_cast<unsigned>(slots.size())) {}

  // A waiting run of that kind no range was given yet; none when all are taken or ended.
  std::optional<size_t> take(bool first) {
    const std::lock_guard lock(mu);
    if (dismissed) return std::nullopt;
    for (size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i].taken && slots[i].first == first) {
        slots[i].taken = true;
        return i;
      }
    }
    return std::nullopt;
  }
  // Gives a taken run its range; false when it has already ended (it was dismissed).
  bool give(size_t i, const Job& job) {
    {
      const std::lock_guard lock(mu);
      if (slots[i].done) return false;
      slots[i].job = job;
    }
    wake.notify_all();
    return true;
  }
  // The runs no range was given to end now.
  void dismiss() {
    {
      const std::lock_guard lock(mu);
      dismissed = true;
    }
    wake.notify_all();
  }
  // The run of a slot given a range, once it has ended; none when it could not be started,
  // or when its task was dropped unstarted (the executor stopped). A run no worker has taken
  // yet is taken on this thread, as a group's wait does, so that the answer never depends on
  // a worker getting a place; by now every range is given and the others are dismissed, so a
  // run taken here waits for nothing.
  std::optional<platform::ToolRun> result(size_t i) {
    const bool ended = group.help_until([&] {
      const std::lock_guard lock(mu);
      return slots[i].done;
    });
    if (!ended) return std::nullopt;
    const std::lock_guard lock(mu);
    return std::move(slots[i].ran);
  }

  // Started on a worker, which then waits for a range or the end: the worker that starts a
  // program is the one that waits for it.
  void serve(size_t i, const std::string& ffprobe, const std::vector<std::string>& args) {
    const platform::ToolExtras extras = [] {
      platform::ToolExtras e = decode_extras();
      e.piped_input = true;
      return e;
    }();
    auto tool = platform::start_tool_process(ffprobe, args, std::nullopt, extras);
    std::unique_lock lock(mu);
    wake.wait(lock, [&] { return slots[i].job.has_value() || dismissed; });
    if (!slots[i].job) {
      // Not needed: the program is ended and reaped with `tool`.
      slots[i].done = true;
      return;
    }
    const Job job = *slots[i].job;
    lock.unlock();
    std::optional<platform::ToolRun> ran;
    if (tool) {
      auto r = platform::wait_tool_process_with_input(*tool, job.input, job.limit, *job.stop, [&] {
        if (job.cancel->is_cancelled()) job.stop->cancel();
      });
      if (r) ran = std::move(*r);
    }
    if (!ran || !ran->exit_code || *ran->exit_code != 0) job.stop->cancel();
    lock.lock();
    slots[i].ran = std::move(ran);
    slots[i].done = true;
    lock.unlock();
    wake.notify_all();
  }

  std::mutex mu;
  std::condition_variable wake;
  bool dismissed = false;
  std::vector<Slot> slots;  // sized before any run starts
  // Last: destroyed first, once every run has ended.
  platform::TaskGroup group;
};

WaitingDecodeRuns::WaitingDecodeRuns(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WaitingDecodeRuns::~WaitingDecodeRuns() {
  impl_->dismiss();
  // A run not started yet is not started at all.
  impl_->group.cancel();
  (void)impl_->group.wait();
}

size_t WaitingDecodeRuns::size() const { return impl_->slots.size(); }

size_t WaitingDecodeRuns::waiting() const {
  const std::lock_guard lock(impl_->mu);
  return static_cast<size_t>(
      std::count_if(impl_->slots.begin(), impl_->slots.end(), [](const Impl::Slot& s) { return !s.taken; }));
}

namespace {

// Runs ffprobe once for each range, side by side: the ranges given to waiting runs are fed to
// them, the others are started on the executor's blocking tasks, each on the thread that
// waits for it. The first run that does not end cleanly ends the others.
std::vector<SegmentRun> run_ranges(platform::Executor& executor, const std::string& ffprobe,
                                   const std::vector<RangeRun>& ranges, const CancelFlag& cancel,
                                   WaitingDecodeRuns* waiting) {
  std::vector<SegmentRun> runs(ranges.size());
  const CancelFlag stop;
  const platform::ToolExtras extras = decode_extras();
  std::vector<bool> fed(ranges.size(), false);
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].slot) fed[i] = waiting->impl().give(*ranges[i].slot, {ranges[i].fed, ranges[i].limit, &stop, &cancel});
  }
  // The runs no range was given to end now.
  if (waiting) waiting->impl().dismiss();
  {
    platform::TaskGroup group(executor, "vl-decode", static_cast<unsigned>(ranges.size()));
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (fed[i]) continue;
      group.run([&, i]() -> Status {
        if (stop.is_cancelled() || cancel.is_cancelled()) {
          stop.cancel();
          return {};
        }
        auto ran = platform::run_tool_process(
            ffprobe, ranges[i].args, std::nullopt, ranges[i].limit, stop,
            [&] {
              if (cancel.is_cancelled()) stop.cancel();
            },
            extras);
        if (!ran || !ran->exit_code || *ran->exit_code != 0) stop.cancel();
        if (ran) runs[i].ran = std::move(*ran);
        return {};
      });
    }
    (void)group.wait();
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (fed[i]) runs[i].ran = waiting->impl().result(*ranges[i].slot);
  }
  return runs;
}

// The fixed arguments of a run that reads its range from a pipe: the first probes it as the
// whole file is probed and says which demuxer that picked, the others are read with that one.
std::vector<std::string> pipe_args(bool first) {
  std::vector<std::string> a = {"-v", "error", "-protocol_whitelist", "pipe"};
  if (!first) a.insert(a.end(), {"-f", "mp3"});
  a.insert(a.end(), {"-skip_frame", "nokey", "-count_frames", "-show_entries",
                     first ? "stream=codec_type,nb_read_frames:format=format_name" : "stream=codec_type,nb_read_frames",
                     "-of", "csv=p=0", "pipe:0"});
  return a;
}


std::string range_url(const std::string& absolute, uint64_t start, uint64_t end) {
  // The range is read in place by the subfile protocol; the file inside it is named by an
  // absolute path behind an explicit file: prefix, and only these two protocols are allowed.
  return fmt::format("subfile,,start,{},end,{},,:file:{}", start, end, absolute);
}

std::vector<std::string> range_args(const std::string& url, bool first) {
  std::vector<std::string> a = {"-v", "error", "-protocol_whitelist", "subfile,file"};
  // The first range is probed as the whole file is (the same first bytes and name), and says
  // which demuxer that picked; the others are read with that demuxer.
  if (!first) a.insert(a.end(), {"-f", "mp3"});
  a.insert(a.end(), {"-skip_frame", "nokey", "-count_frames", "-show_entries",
                     first ? "stream=codec_type,nb_read_frames:format=format_name" : "stream=codec_type,nb_read_frames",
                     "-of", "csv=p=0", url});
  return a;
}

// A message line without the address of the context that printed it ("[mp3float @ 0x...]"),
// which differs from run to run.
std::string without_address(std::string_view line) {
  std::string out(line);
  const size_t at = out.find(" @ 0x");
  if (at == std::string::npos) return out;
  size_t end = at + 5;
  while (end < out.size() && std::isxdigit(static_cast<unsigned char>(out[end]))) ++end;
  out.erase(at, end - at);
  return out;
}

bool names_demuxer(const std::string& stdout_text, std::string_view name) {
  size_t at = 0;
  while (at <= stdout_text.size()) {
    size_t end = stdout_text.find('\n', at);
    if (end == std::string::npos) end = stdout_text.size();
    std::string_view line = std::string_view(stdout_text).substr(at, end - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line == name) return true;
    at = end + 1;
  }
  return false;
}

// Whether the runs were cancelled or one ran out of time: the decode did not finish.
bool cut_short(const std::vector<SegmentRun>& runs, const CancelFlag& cancel) {
  return cancel.is_cancelled() ||
         std::any_of(runs.begin(), runs.end(), [](const SegmentRun& r) { return r.ran && r.ran->timed_out; });
}

// Error text kept back from the capture limit: a joined answer this close to it is not
// taken, since the whole decode's own text would have been cut there.
constexpr size_t kJoinedTextMargin = 65536;

// The decode in ranges: the whole decode's report, or none when the ranges cannot give it
// (the caller then decodes the file whole).
std::optional<ValidationReport> decode_in_ranges(const std::string& ffprobe, const std::string& absolute,
                                                 const std::vector<DecodeSegment>& plan,
                                                 const DecodeCheckOptions& options, const CancelFlag& cancel,
                                                 bool& incomplete) {
  platform::Executor& executor = options.executor ? *options.executor : platform::Executor::process();
  // The file the waiting runs are fed from: the one the others read in place.
  std::optional<platform::UniqueFd> feed;
  if (options.waiting && options.waiting->waiting() > 0) {
    if (auto fd = platform::open_read_only(absolute)) feed = std::move(*fd);
  }
  std::vector<RangeRun> ranges(plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    ranges[i].limit = decode_check_time_limit(plan[i].end - plan[i].start);
    if (feed) ranges[i].slot = options.waiting->impl().take(i == 0);
    if (ranges[i].slot) ranges[i].fed = platform::ToolInputRange{feed->get(), plan[i].start, plan[i].end - plan[i].start};
    // Also for a waiting run that has ended before it got its range: the range is then read in place.
    ranges[i].args = range_args(range_url(absolute, plan[i].start, plan[i].end), i == 0);
  }
  auto runs = run_ranges(executor, ffprobe, ranges, cancel, options.waiting);
  if (cut_short(runs, cancel)) {
    incomplete = true;
    return std::nullopt;
  }
  for (const auto& r : runs) {
    if (!r.ran || !r.ran->exit_code || *r.ran->exit_code != 0) return std::nullopt;
    if (r.ran->stderr_text.size() + kJoinedTextMargin > platform::kToolCaptureLimit) return std::nullopt;
  }
  if (!names_demuxer(runs[0].ran->stdout_text, "mp3")) return std::nullopt;

  // A range after the first whose run printed messages is decoded again over its preroll
  // alone: those messages belong to the preroll's frames and are not its own.
  std::vector<RangeRun> again;
  for (size_t i = 1; i < plan.size(); ++i) {
    if (error_lines(runs[i].ran->stderr_text).empty()) continue;
    again.push_back(RangeRun{range_args(range_url(absolute, plan[i].start, plan[i].own_start), false),
                             decode_check_time_limit(plan[i].own_start - plan[i].start), std::nullopt, {}});
  }
  std::vector<SegmentRun> prerolls;
  if (!again.empty()) {
    prerolls = run_ranges(executor, ffprobe, again, cancel, nullptr);
    if (cut_short(prerolls, cancel)) {
      incomplete = true;
      return std::nullopt;
    }
    for (const auto& r : prerolls) {
      if (!r.ran || !r.ran->exit_code || *r.ran->exit_code != 0) return std::nullopt;
    }
  }

  const StreamCounts first = stream_counts(runs[0].ran->stdout_text);
  // A first range that yields no frame may leave part of the encoder's delay, which a LAME
  // tag has the decode drop from its first frames, to later ranges.
  if (!first.any || first.audio == 0) return std::nullopt;
  uint64_t video = first.video, audio = first.audio;
  std::string errors = runs[0].ran->stderr_text;
  size_t next_again = 0;
  for (size_t i = 1; i < plan.size(); ++i) {
    const StreamCounts c = stream_counts(runs[i].ran->stdout_text);
    if (!c.any || c.video != 0) return std::nullopt;
    const auto lines = error_lines(runs[i].ran->stderr_text);
    // A clean run decoded every frame of its preroll: each delivered frame either decodes or
    // prints why it did not.
    uint64_t preroll_audio = kDecodeSegmentPrerollFrames;
    size_t preroll_lines = 0;
    if (!lines.empty()) {
      const SegmentRun& p = prerolls[next_again++];
      const StreamCounts pc = stream_counts(p.ran->stdout_text);
      const auto plines = error_lines(p.ran->stderr_text);
      if (!pc.any || pc.video != 0 || plines.size() > lines.size()) return std::nullopt;
      // The run over the range decodes its preroll as the run over the preroll alone does, and
      // prints the same messages first; anything else and the ranges are not trusted.
      for (size_t k = 0; k < plines.size(); ++k) {
        if (without_address(plines[k]) != without_address(lines[k])) return std::nullopt;
      }
      preroll_audio = pc.audio;
      preroll_lines = plines.size();
    }
    if (c.audio < preroll_audio) return std::nullopt;
    // The padding frames the whole decode drops once decoded: their messages count, they do not.
    if (!plan[i].own_frames_dropped) audio += c.audio - preroll_audio;
    for (size_t k = preroll_lines; k < lines.size(); ++k) {
      if (!errors.empty() && errors.back() != '\n') errors.push_back('\n');
      errors.append(lines[k]);
      errors.push_back('\n');
    }
  }
  if (errors.size() + kJoinedTextMargin > platform::kToolCaptureLimit) return std::nullopt;
  const std::string counts = fmt::format("video,{}\naudio,{}\n", video, audio);
  return decode_check_report(0, counts, errors);
}

// The keyframes whose times an interval plan works out at most (8 MB of times).
constexpr uint64_t kMostKeyframeTimes = 1'000'000;

// The whole movie box among the file's top-level boxes, or none.
std::optional<formats::media::Mp4Box> top_movie_box(formats::Bytes b) {
  namespace media = formats::media;
  const auto found = media::first_child(media::read_child_boxes(b, 0, b.size()), media::fourcc("moov"));
  if (!found || found->truncated) return std::nullopt;
  return found;
}

// That movie box read by the formats layer's parser (its tracks and their sample tables), or
// none when its header cannot be read.
std::optional<formats::media::MoovInfo> parse_movie(formats::Bytes b, const formats::media::Mp4Box& moov,
                                                    const CancelFlag& cancel) {
  const formats::media::TopLevelBox top{moov.start, moov.payload_start - moov.start, moov.end, moov.fourcc, false};
  auto parsed = formats::media::parse_moov(b, top, cancel);
  if (!parsed || !*parsed) return std::nullopt;
  return std::move(**parsed);
}

// The keyframe times of a parsed movie (see mp4_keyframe_times).
std::optional<KeyframeTimes> keyframe_times_of(const formats::media::MoovInfo& moov, const CancelFlag& cancel) {
  namespace media = formats::media;
  const media::Mp4Track* video = nullptr;
  for (const media::Mp4Track& track : moov.tracks) {
    if (track.handler != media::fourcc("vide")) continue;
    if (video) return std::nullopt;
    video = &track;
  }
  if (!video || video->timescale == 0) return std::nullopt;
  // The edit list: empty edits first (a delay, in the movie's time scale), then the one
  // stretch of media at its own pace, from media_start on.
  double delay = 0;
  int64_t media_start = 0;
  bool media_seen = false;
  for (const media::EditEntry& edit : video->edits.value_or(std::vector<media::EditEntry>{})) {
    if (edit.media_time == -1 && !media_seen) {
      delay += static_cast<double>(edit.segment_duration) / moov.timescale;
    } else if (media_seen || edit.media_time < 0 || edit.media_rate != 0x00010000u) {
      return std::nullopt;
    } else {
      media_seen = true;
      media_start = edit.media_time;
    }
  }
  const media::SampleTables& t = video->tables;
  if (t.stss && t.stss->empty()) return std::nullopt;
  // The times are kept for every keyframe: a track of more (every sample of a long all-intra
  // recording) is cut evenly instead.
  if ((t.stss ? t.stss->size() : t.sample_count) > kMostKeyframeTimes) return std::nullopt;
  const double scale = video->timescale;
  KeyframeTimes out;
  uint64_t sample = 0;  // 0-based, in decode order
  uint64_t dts = 0;
  uint32_t shortest = UINT32_MAX;
  size_t next_sync = 0;
  size_t ctts_run = 0;
  uint64_t ctts_left = t.ctts && !t.ctts->empty() ? (*t.ctts)[0].count : 0;
  for (const media::SttsEntry& run : t.stts) {
    if (run.delta != 0) shortest = std::min(shortest, run.delta);
    for (uint64_t k = 0; k < run.count && sample < t.sample_count; ++k, ++sample, dts += run.delta) {
      if ((sample & 0xFFFFu) == 0 && cancel.is_cancelled()) return std::nullopt;
      int64_t offset = 0;
      if (t.ctts) {
        while (ctts_left == 0 && ctts_run + 1 < t.ctts->size()) ctts_left = (*t.ctts)[++ctts_run].count;
        if (ctts_left == 0) return std::nullopt;
        offset = static_cast<int32_t>((*t.ctts)[ctts_run].offset);
        --ctts_left;
      }
      bool key = !t.stss;
      if (t.stss && next_sync < t.stss->size() && (*t.stss)[next_sync] == sample + 1) {
        key = true;
        ++next_sync;
      }
      if (!key) continue;
      const auto pts = static_cast<double>(static_cast<int64_t>(dts) + offset - media_start);
      out.seconds.push_back(pts / scale + delay);
    }
  }
  // Sync samples out of order, or past the samples.
  if (t.stss && next_sync != t.stss->size()) return std::nullopt;
  if (out.seconds.empty() || shortest == UINT32_MAX) return std::nullopt;
  out.margin = shortest / scale / 4;
  if (out.margin < 1e-5) return std::nullopt;
  for (size_t k = 1; k < out.seconds.size(); ++k) {
    if (!(out.seconds[k] - out.seconds[k - 1] > 2 * out.margin)) return std::nullopt;
  }
  return out;
}

// What an AVI, MP4 or QuickTime file's own header and index say of it: its length in seconds
// (the AVI main header's frame count times its frame time, the movie header's duration by its
// time scale), its video keyframes (the AVI index's entries of video chunks marked as
// keyframes; each video track's sync samples, or all its samples when it lists none) and
// their times where they can be worked out (an AVI's from the places of its one video
// stream's chunks and the main header's frame time). Only to plan the decode's intervals: a
// wrong figure costs balance, never a frame, since the first interval is open at the start,
// the last at the end, and the cover is checked.
struct MediaOutline {
  double seconds = 0;
  uint64_t keyframes = 0;
  std::optional<KeyframeTimes> keyframe_times;
};

std::optional<MediaOutline> read_media_outline(formats::Bytes b, FileKind kind, const CancelFlag& cancel) {
  using formats::media::first_child;
  using formats::media::fourcc;
  using formats::media::read_child_boxes;
  const uint64_t size = b.size();
  MediaOutline outline;
  if (kind == FileKind::Avi) {
    // "RIFF" <size> "AVI " "LIST" <size> "hdrl" "avih" <size> and the main header's fields.
    auto code = [&](uint64_t at, const char* c) { return std::memcmp(b.data() + at, c, 4) == 0; };
    if (size < 32 + 56 || !code(0, "RIFF") || !code(8, "AVI ") || !code(12, "LIST") || !code(20, "hdrl") ||
        !code(24, "avih") || le32(b, 28) < 40) {
      return std::nullopt;
    }
    const uint32_t micros = le32(b, 32), frames = le32(b, 48);
    if (micros == 0 || frames == 0) return std::nullopt;
    outline.seconds = static_cast<double>(micros) * frames / 1e6;
    // The index among the top-level chunks of the first RIFF form.
    constexpr int kMostChunks = 4096;
    const uint64_t form_end = std::min<uint64_t>(size, uint64_t{8} + le32(b, 4));
    uint64_t at = 12;
    for (int k = 0; k < kMostChunks && at + 8 <= form_end; ++k) {
      const uint64_t length = le32(b, static_cast<size_t>(at + 4));
      if (code(at, "idx1")) {
        const uint64_t end = std::min(form_end, at + 8 + length);
        uint64_t entries = 0;
        // The keyframes' times, when one stream holds all the video: the demuxer gives its
        // n-th chunk (an empty one, a frame the recorder dropped, counts) the n-th frame time.
        std::optional<std::pair<uint8_t, uint8_t>> stream;
        bool one_stream = true;
        uint64_t ordinal = 0;
        std::vector<double> times;
        const double frame_seconds = static_cast<double>(micros) / 1e6;
        for (uint64_t p = at + 8; p + 16 <= end; p += 16) {
          if ((++entries & 0xFFFFu) == 0 && cancel.is_cancelled()) return std::nullopt;
          const bool video = b[p + 2] == 'd' && (b[p + 3] == 'c' || b[p + 3] == 'b');
          if (!video) continue;
          const bool key = (le32(b, static_cast<size_t>(p + 4)) & 0x10) != 0;
          outline.keyframes += key;
          const std::pair<uint8_t, uint8_t> id{b[p], b[p + 1]};
          if (!stream) stream = id;
          if (id != *stream) {
            one_stream = false;
            continue;
          }
          if (key && times.size() < kMostKeyframeTimes) times.push_back(static_cast<double>(ordinal) * frame_seconds);
          ++ordinal;
        }
        if (one_stream && !times.empty() && times.size() < kMostKeyframeTimes && frame_seconds / 4 >= 1e-5) {
          outline.keyframe_times = KeyframeTimes{std::move(times), frame_seconds / 4};
        }
        return outline;
      }
      at += 8 + length + (length & 1);
    }
    return std::nullopt;
  }
  // A big-endian field of n bytes (4 or 8) at `at`, inside a box ending at `end`.
  auto field = [&](uint64_t at, uint64_t end, size_t n) -> std::optional<uint64_t> {
    if (at > end || end - at < n) return std::nullopt;
    return n == 8 ? be64(b, static_cast<size_t>(at)) : be32(b, static_cast<size_t>(at));
  };
  const auto moov = top_movie_box(b);
  if (!moov) return std::nullopt;
  const auto mvhd = first_child(read_child_boxes(b, moov->payload_start, moov->end), fourcc("mvhd"));
  if (!mvhd || mvhd->truncated) return std::nullopt;
  const auto version = field(mvhd->payload_start, mvhd->end, 4);
  if (!version) return std::nullopt;
  const bool wide = (*version >> 24) == 1;
  const auto scale = field(mvhd->payload_start + (wide ? 20 : 12), mvhd->end, 4);
  const auto duration = field(mvhd->payload_start + (wide ? 24 : 16), mvhd->end, wide ? 8 : 4);
  if (!scale || !duration || *scale == 0 || *duration == 0 || *duration == (wide ? UINT64_MAX : UINT32_MAX)) {
    return std::nullopt;
  }
  outline.seconds = static_cast<double>(*duration) / static_cast<double>(*scale);
  const auto movie = parse_movie(b, *moov, cancel);
  if (!movie) return outline;
  for (const formats::media::Mp4Track& track : movie->tracks) {
    if (track.handler != fourcc("vide")) continue;
    // The sync samples' count, or the count of all samples when every one is a keyframe.
    outline.keyframes += track.tables.stss ? track.tables.stss->size() : track.tables.sample_count;
  }
  outline.keyframe_times = keyframe_times_of(*movie, cancel);
  return outline;
}

// How far each audio interval but the last reaches past its end: the audio a run decodes
// begins at the demuxer's packet at or before its start, so this only pays for a seek that
// lands later than asked. The cover check catches what this still misses.
constexpr double kIntervalOverlapSeconds = 2.0;

// The video keyframes an interval is given at least.
constexpr uint64_t kKeyframesPerInterval = 2;

// The audio an audio interval is given at least: its decode is far cheaper than the video's.
constexpr double kAudioSecondsPerInterval = 60.0;

// The "<type>,<pos>[,<rest>]" lines of a run's video and audio streams (others are left out):
// the packet position and type ('v' or 'a') of each, and in `rest` what follows the position;
// none when such a line has no position.
std::optional<std::vector<std::pair<uint64_t, char>>> positioned_lines(const std::string& text,
                                                                       std::vector<std::string_view>* rest) {
  std::vector<std::pair<uint64_t, char>> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    const size_t comma = line.find(',');
    const std::string_view type = line.substr(0, comma);
    const char t = type == "video" ? 'v' : type == "audio" ? 'a' : 0;
    if (t == 0) continue;
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view field = line.substr(comma + 1);
    const size_t next = field.find(',');
    const std::string_view pos = field.substr(0, next);
    uint64_t p = 0;
    const auto parsed = std::from_chars(pos.data(), pos.data() + pos.size(), p);
    if (parsed.ec != std::errc{} || parsed.ptr != pos.data() + pos.size()) return std::nullopt;
    out.emplace_back(p, t);
    if (rest) rest->push_back(next == std::string_view::npos ? std::string_view() : field.substr(next + 1));
  }
  return out;
}

// Where the decode of an AVI, MP4 or QuickTime file is cut. Each video interval reads the
// video alone, from the keyframe at or before its start until the first packet at or after
// its end; one starts `margin` after a cut and the one before it ends `margin` past the same
// cut. A cut at a keyframe's time thus has that keyframe decoded twice: first in its interval,
// after nothing, and at the end of the interval before, after the keyframes before it, as the
// whole decode meets it; a message that hangs on what came before shows in one of them. A cut
// elsewhere does the same for the keyframe before it. The audio is read in fewer intervals of
// its own, each reaching past the next one's start.
struct IntervalPlan {
  size_t intervals = 1;  // of the video; below 2, decoded whole
  double seconds = 0;
  std::vector<double> cuts;  // intervals - 1, ascending
  double margin = 0;
  size_t audio_intervals = 1;
  // The time each run gets: the whole decode's budget, since the runs go side by side.
  uint64_t limit = 0;
};

// The decode of an AVI, MP4 or QuickTime file over time intervals side by side (see
// IntervalPlan), beside a run that lists the demuxer's packets. The answer is taken only when
// every run ended cleanly without a message, and the frames the intervals decoded, each
// packet once, are exactly the packets the whole decode decodes (every packet, or every audio
// packet and every video keyframe when only keyframes are decoded, but those marked to be
// discarded), each once: then the whole decode counts the same frames and prints nothing. A
// run that ran out of time leaves the decode incomplete (`out_of_time`, with the frames the
// runs had decoded): the whole decode would take longer still. Otherwise none, and the file is
// decoded whole (a message cannot be given to one packet where intervals overlap).
std::optional<ValidationReport> decode_in_intervals(const std::string& ffprobe, const std::string& absolute,
                                                    const IntervalPlan& plan, uint64_t size,
                                                    const DecodeCheckOptions& options, const CancelFlag& cancel,
                                                    bool& incomplete, std::optional<ValidationReport>& out_of_time) {
  platform::Executor& executor = options.executor ? *options.executor : platform::Executor::process();
  const uint64_t limit = plan.limit > 0 ? plan.limit : decode_check_time_limit(size);
  const bool keyframes = options.frames == DecodedFrames::Keyframes;
  const std::string file = "file:" + absolute;
  const size_t n = plan.intervals, m = plan.audio_intervals;
  auto at = [](double t) { return fmt::format("{:.6f}", std::max(t, 0.0)); };
  auto interval_run = [&](const char* streams, const std::string& from, const std::string& to) {
    RangeRun run;
    run.args = {"-v",    "error",           "-protocol_whitelist", "file", "-select_streams",
                streams, "-read_intervals", from + "%" + to};
    if (keyframes) run.args.insert(run.args.end(), {"-skip_frame", "nokey"});
    run.args.insert(run.args.end(), {"-show_entries", "frame=media_type,pkt_pos", "-of", "csv=p=0", file});
    run.limit = limit;
    return run;
  };
  std::vector<RangeRun> runs;
  runs.reserve(n + m + 1);
  for (size_t k = 0; k < n; ++k) {
    runs.push_back(interval_run("v", k == 0 ? "" : at(plan.cuts[k - 1] + plan.margin),
                                k + 1 == n ? "" : at(plan.cuts[k] + plan.margin)));
  }
  for (size_t k = 0; k < m; ++k) {
    const double from = plan.seconds * static_cast<double>(k) / static_cast<double>(m);
    const double to = plan.seconds * static_cast<double>(k + 1) / static_cast<double>(m) + kIntervalOverlapSeconds;
    runs.push_back(interval_run("a", k == 0 ? "" : at(from), k + 1 == m ? "" : at(to)));
  }
  // The demuxer alone: every packet with its position and flags.
  RangeRun listing;
  listing.args = {"-v", "error", "-protocol_whitelist", "file", "-show_entries", "packet=codec_type,pos,flags",
                  "-of", "csv=p=0", file};
  listing.limit = limit;
  runs.push_back(std::move(listing));
  const auto ran = run_ranges(executor, ffprobe, runs, cancel, nullptr);
  if (cancel.is_cancelled()) {
    incomplete = true;
    return std::nullopt;
  }
  if (std::any_of(ran.begin(), ran.end(), [](const SegmentRun& r) { return r.ran && r.ran->timed_out; })) {
    // How far the intervals came: the frames they had listed, each packet's once.
    std::vector<std::pair<uint64_t, char>> listed;
    for (size_t k = 0; k < n + m; ++k) {
      if (!ran[k].ran) continue;
      if (auto frames = positioned_lines(ran[k].ran->stdout_text, nullptr))
        listed.insert(listed.end(), frames->begin(), frames->end());
    }
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    const auto video = static_cast<uint64_t>(
        std::count_if(listed.begin(), listed.end(), [](const auto& f) { return f.second == 'v'; }));
    out_of_time = decode_out_of_time(video, listed.size() - video, options.frames);
    return std::nullopt;
  }
  for (const auto& r : ran) {
    if (!r.ran || r.ran->timed_out || r.ran->cancelled || !r.ran->exit_code || *r.ran->exit_code != 0) return std::nullopt;
    if (!error_lines(r.ran->stderr_text).empty()) return std::nullopt;
    if (r.ran->stdout_text.size() + kLineMargin > platform::kToolCaptureLimit) return std::nullopt;
  }
  // The packets the whole decode decodes, by position: each position once.
  std::vector<std::string_view> flags;
  auto packets = positioned_lines(ran[n + m].ran->stdout_text, &flags);
  if (!packets) return std::nullopt;
  // A packet marked to be discarded (an encoder's priming at the start) gives no frame.
  std::vector<std::pair<uint64_t, char>> expected;
  for (size_t i = 0; i < packets->size(); ++i) {
    const auto& [pos, type] = (*packets)[i];
    const std::string_view f = flags[i].substr(0, flags[i].find(','));
    if (f.find('D') != std::string_view::npos) continue;
    if (!keyframes || type == 'a' || f.find('K') != std::string_view::npos) expected.emplace_back(pos, type);
  }
  auto by_position = [](std::vector<std::pair<uint64_t, char>>& v) {
    std::sort(v.begin(), v.end());
    return std::adjacent_find(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first == b.first; }) ==
           v.end();
  };
  if (expected.empty() || !by_position(*packets) || !by_position(expected)) return std::nullopt;
  // The frames decoded, each packet's once: a run that gave one packet two frames cannot be
  // counted by position.
  std::vector<std::pair<uint64_t, char>> decoded;
  for (size_t k = 0; k < n + m; ++k) {
    auto frames = positioned_lines(ran[k].ran->stdout_text, nullptr);
    if (!frames || !by_position(*frames)) return std::nullopt;
    decoded.insert(decoded.end(), frames->begin(), frames->end());
  }
  std::sort(decoded.begin(), decoded.end());
  decoded.erase(std::unique(decoded.begin(), decoded.end()), decoded.end());
  if (decoded != expected) return std::nullopt;
  const auto video = static_cast<uint64_t>(
      std::count_if(decoded.begin(), decoded.end(), [](const auto& f) { return f.second == 'v'; }));
  const std::string counts = fmt::format("video,{}\naudio,{}\n", video, decoded.size() - video);
  return decode_check_report(0, counts, "", options.frames);
}

// The intervals a decode of this file is cut into (below 2 video intervals: decoded whole),
// and the time its decode gets, by the recording's length where its header gives it.
IntervalPlan plan_intervals(const std::string& absolute, FileKind kind, const DecodeCheckOptions& options,
                            const CancelFlag& cancel, uint64_t& size) {
  IntervalPlan plan;
  auto fd = platform::open_read_only(absolute);
  if (!fd) return plan;
  const auto info = platform::path_info(fd->get());
  if (!info || !info->is_regular()) return plan;
  size = info->size;
  plan.limit = decode_check_time_limit(size);
  if (size == 0) return plan;
  auto mapped = platform::MappedFile::map_read_only(fd->get(), size);
  if (!mapped) return plan;
  std::optional<MediaOutline> outline;
  {
    platform::MappedReadGuard guard(**mapped);
    outline = read_media_outline((*mapped)->bytes(), kind, cancel);
  }
  // A page that could not be read was read as zeros: the outline rests on nothing.
  if ((*mapped)->damaged()) return plan;
  if (!outline || !std::isfinite(outline->seconds) || outline->seconds <= 0) return plan;
  // Every frame of a long recording takes long to decode, however few its bytes.
  if (options.frames == DecodedFrames::Every) plan.limit = decode_check_time_limit(size, outline->seconds);
  // The listing of the packets is one of the runs.
  const unsigned most = most_ranges(options);
  if (most < 3) return plan;
  uint64_t n = std::min<uint64_t>(most - 1, size / std::max<uint64_t>(options.min_segment_bytes, 1));
  if (n < 2) return plan;
  // Each interval decodes the keyframe at or before its start, and the one at or before its
  // end again: each is given a few more.
  const std::optional<KeyframeTimes>& keyframes = outline->keyframe_times;
  const uint64_t count = keyframes ? keyframes->seconds.size() : outline->keyframes;
  n = std::min(n, count / kKeyframesPerInterval);
  if (n < 2) return plan;
  plan.intervals = static_cast<size_t>(n);
  plan.seconds = outline->seconds;
  for (uint64_t k = 1; k < n; ++k) {
    // At the keyframes when their times are known, as many in each interval; else evenly.
    plan.cuts.push_back(keyframes ? keyframes->seconds[static_cast<size_t>(k * count / n)]
                                  : outline->seconds * static_cast<double>(k) / static_cast<double>(n));
  }
  plan.margin = keyframes ? keyframes->margin : 0;
  plan.audio_intervals = static_cast<size_t>(
      std::clamp<double>(std::ceil(outline->seconds / kAudioSecondsPerInterval), 1, static_cast<double>(n)));
  return plan;
}

// The video packets an AVI's demuxer is asked for the times of, to tell whether it gives any.
constexpr int kTimedPacketsProbed = 32;

// Whether an AVI's demuxer gives its video packets times: it does not where the pictures come
// out of order (B-frames), and an interval, which ends at the first packet at or past its end
// time, then reads on to the file's end, each decoding the rest of the video again.
bool avi_packets_timed(const std::string& ffprobe, const std::string& absolute, const CancelFlag& cancel) {
  std::vector<std::string> args = {"-v", "error", "-protocol_whitelist", "file", "-select_streams", "v:0"};
  args.insert(args.end(), {"-read_intervals", fmt::format("%+#{}", kTimedPacketsProbed), "-show_entries", "packet=pts"});
  args.insert(args.end(), {"-of", "csv=p=0", "file:" + absolute});
  const uint64_t limit = kFfprobeTimeLimitSeconds;
  auto ran = platform::run_tool_process(ffprobe, args, std::nullopt, limit, cancel, {}, decode_extras());
  if (!ran || !ran->exit_code || *ran->exit_code != 0) return false;
  const std::string& out = ran->stdout_text;
  return out.find_first_of("0123456789") != std::string::npos && out.find("N/A") == std::string::npos;
}

}  // namespace

std::optional<KeyframeTimes> mp4_keyframe_times(formats::Bytes bytes, const CancelFlag& cancel) {
  const auto box = top_movie_box(bytes);
  const auto movie = box ? parse_movie(bytes, *box, cancel) : std::nullopt;
  return movie ? keyframe_times_of(*movie, cancel) : std::nullopt;
}

std::optional<ValidationReport> decode_media_with_ffprobe(const std::optional<std::string>& ffprobe,
                                                          const std::string& path, FileKind kind,
                                                          const CancelFlag& cancel, const DecodeCheckOptions& options) {
  const auto absolute = probed_file(ffprobe, path, kind);
  if (!absolute) return std::nullopt;
  if (options.ranges_used) *options.ranges_used = 1;
  if (kind == FileKind::Mp3) {
    const auto plan = plan_file_segments(*absolute, options, cancel);
    if (!plan.empty()) {
      bool incomplete = false;
      if (auto joined = decode_in_ranges(*ffprobe, *absolute, plan, options, cancel, incomplete)) {
        if (options.ranges_used) *options.ranges_used = plan.size();
        return joined;
      }
      if (incomplete) return decode_incomplete();
    }
  }
  uint64_t limit = 0;
  const auto started = std::chrono::steady_clock::now();
  if (kind == FileKind::Avi || kind == FileKind::Mp4 || kind == FileKind::Mov) {
    uint64_t size = 0;
    IntervalPlan plan = plan_intervals(*absolute, kind, options, cancel, size);
    if (options.time_limit_seconds > 0) plan.limit = options.time_limit_seconds;
    limit = plan.limit;
    // Intervals of a decode of every frame of an AVI whose packets have no times would each
    // decode the rest of the file.
    if (plan.intervals >= 2 && kind == FileKind::Avi && options.frames == DecodedFrames::Every &&
        !avi_packets_timed(*ffprobe, *absolute, cancel)) {
      plan.intervals = 1;
    }
    if (plan.intervals >= 2) {
      bool incomplete = false;
      std::optional<ValidationReport> out_of_time;
      if (auto joined =
              decode_in_intervals(*ffprobe, *absolute, plan, size, options, cancel, incomplete, out_of_time)) {
        if (options.ranges_used) *options.ranges_used = plan.intervals;
        return joined;
      }
      if (incomplete) return decode_incomplete();
      if (out_of_time) return out_of_time;
      // The whole decode has what the intervals left of the budget.
      const auto spent = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
      limit = std::max<uint64_t>(limit > spent ? limit - spent : 0, 1);
    }
  }
  if (options.waiting) options.waiting->impl().dismiss();
  if (limit == 0) limit = decode_check_time_limit(file_size_of(*absolute));
  return decode_whole(*ffprobe, *absolute, options.frames, limit, cancel);
}

std::unique_ptr<WaitingDecodeRuns> start_waiting_decode_runs(const std::optional<std::string>& ffprobe, uint64_t bytes,
                                                             const DecodeCheckOptions& options) {
  if (!ffprobe) return nullptr;
  // As many ranges as the plan makes at most for that size, its padding ranges aside.
  const auto n = static_cast<size_t>(
      range_count(bytes, options.min_segment_bytes, options.first_min_segment_bytes, most_ranges(options)));
  if (n < 2) return nullptr;
  std::vector<WaitingDecodeRuns::Impl::Slot> slots;
  for (size_t i = 0; i < n; ++i) {
    WaitingDecodeRuns::Impl::Slot slot;
    slot.first = i == 0;
    slots.push_back(std::move(slot));
  }
  platform::Executor& executor = options.executor ? *options.executor : platform::Executor::process();
  auto impl = std::make_unique<WaitingDecodeRuns::Impl>(executor, std::move(slots));
  WaitingDecodeRuns::Impl& runs = *impl;
  for (size_t i = 0; i < runs.slots.size(); ++i) {
    runs.group.run([&runs, i, exe = *ffprobe, args = pipe_args(runs.slots[i].first)] {
      runs.serve(i, exe, args);
      return Status{};
    });
  }
  return std::make_unique<WaitingDecodeRuns>(std::move(impl));
}

}  // namespace vl::mediacheck
