// The media decode check: a decode of an audio or video file by FFmpeg's decoders, run as
// ffprobe in an isolated child process, and the plans that split a long file's decode into
// runs side by side.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.h"
#include "domain/file_kind.h"
#include "domain/validation.h"
#include "formats/common.h"

namespace vl::platform {
class Executor;
}

namespace vl::mediacheck {

// The time a short ffprobe run gets: a probe of the format and streams, or of a few packets.
inline constexpr uint64_t kFfprobeTimeLimitSeconds = 60;

// True for the kinds ffprobe looks at (MIDI is not one).
bool is_probed_media_kind(FileKind kind);

// The file ffprobe is given, as an absolute path (the caller makes it a file: URL and allows
// only that protocol, so a crafted file, a playlist or a reference movie, cannot make ffprobe
// open network or other local resources); none when there is no ffprobe or nothing to probe.
std::optional<std::string> probed_file(const std::optional<std::string>& ffprobe, const std::string& path,
                                       FileKind kind);

// The least time a decode run gets, and the time it gets for each GiB it decodes: a long
// recording is decoded to its end (about 57 s a GiB of 128 kbit/s MP3 on one core here).
inline constexpr uint64_t kDecodeCheckTimeLimitSeconds = 120;
inline constexpr uint64_t kDecodeCheckSecondsPerGiB = 120;
inline constexpr uint64_t kDecodeCheckAddressSpace = 2ull << 30;  // 2 GiB

// The time limit of a decode run over `bytes` bytes of a file.
uint64_t decode_check_time_limit(uint64_t bytes);

// A decode of every frame of a recording whose header gives its length gets this long for
// each second it lasts (a 4K phone recording decodes at about its own pace on one core here)...
inline constexpr uint64_t kDecodeCheckSecondsPerRecordedSecond = 4;
// ...but at most this many times what its bytes would give it, whatever a header claims.
inline constexpr uint64_t kDecodeCheckRecordedLimitFactor = 10;

// The time budget of a decode of `bytes` bytes of a recording that lasts `recorded_seconds`
// (0 when its length is not known): the limit its bytes give, or more for a long recording.
uint64_t decode_check_time_limit(uint64_t bytes, double recorded_seconds);

// What a decode check decodes of the video: every frame, as a player does, or only the
// keyframes, where a decode of every frame would cost too much (audio frames are all decoded
// either way). A check of keyframes only never answers Validated: the frames between them
// were not looked at.
enum class DecodedFrames { Every, Keyframes };

// An MP3 is decoded in byte ranges side by side, each at least this long (a run costs about
// 0.1 s to start, against about 0.08 s a MiB of decoding)...
inline constexpr uint64_t kDecodeSegmentMinBytes = uint64_t{2} << 20;
// ...and the first at least this long: more than ffprobe reads to tell the format (5,000,000
// bytes at most), so that the first range is probed as the whole file is.
inline constexpr uint64_t kDecodeFirstSegmentMinBytes = uint64_t{5} << 20;
// The frames each range after the first is decoded from before its own: Layer III main data
// reaches at most 511 bytes back, and 16 of the shortest frames hold more than that, so the
// decoder's state at the range's own first frame is the one a decode of the whole file has.
inline constexpr uint64_t kDecodeSegmentPrerollFrames = 16;

// One range of a segmented decode: decoded from `start` to `end`, its own frames from
// `own_start` (the frames in between, the preroll, are decoded only to set the decoder up).
// `own_frames_dropped`: the whole file's decode drops every frame of this range it decodes
// (the encoder's padding at the end, by a LAME tag's count), so the range adds its messages
// and no frames.
struct DecodeSegment {
  uint64_t start = 0;
  uint64_t own_start = 0;
  uint64_t end = 0;
  bool own_frames_dropped = false;
  friend bool operator==(const DecodeSegment&, const DecodeSegment&) = default;
};

// Where a decode of an MP3 may be cut so that each range decodes its own frames exactly as
// the whole file's decode does: only at frame starts inside the unbroken chain of frames the
// decode begins on (right after an ID3v2 tag, or at the start), each range at least
// min_segment bytes and the first at least first_min_segment, at most max_segments ranges.
// A first frame that holds a Xing, Info or VBRI header is skipped by the decode and stays in
// the first range; when its LAME tag has the decode drop the padding frames at the end, those
// frames get a range of their own (own_frames_dropped) and what follows them another. The
// first range starts at 0 and the last ends at the file's end. Fewer than two ranges: the file
// is decoded whole.
std::vector<DecodeSegment> plan_mp3_decode_segments(formats::Bytes bytes, uint64_t min_segment,
                                                    uint64_t first_min_segment, unsigned max_segments,
                                                    const CancelFlag& cancel);

// The presented times of the keyframes of an MP4 or QuickTime file's one video track, in
// seconds and ascending, as its demuxer gives them (composition offsets and the edit list
// applied), and a quarter of the track's shortest frame: a time that close to a keyframe's
// is nearer to it than to any other frame. None without exactly one video track, or with an
// edit list of more than one stretch of media.
struct KeyframeTimes {
  std::vector<double> seconds;
  double margin = 0;
};
std::optional<KeyframeTimes> mp4_keyframe_times(formats::Bytes bytes, const CancelFlag& cancel);

class WaitingDecodeRuns;

struct DecodeCheckOptions {
  DecodedFrames frames = DecodedFrames::Every;
  // Where the ranges of a segmented decode run; the process executor when none.
  platform::Executor* executor = nullptr;
  // An MP3's least range; for an AVI, MP4 or QuickTime file, the bytes for each time interval.
  uint64_t min_segment_bytes = kDecodeSegmentMinBytes;
  uint64_t first_min_segment_bytes = kDecodeFirstSegmentMinBytes;
  // The runs side by side at most (the listing of an interval decode's packets is one of
  // them, its audio intervals come on top); 0: one for each core.
  unsigned max_segments = 0;
  // The seconds an AVI's, MP4's or QuickTime movie's decode gets, in place of its budget
  // (decode_check_time_limit); 0: the budget.
  uint64_t time_limit_seconds = 0;
  // When set, told how many ranges or intervals the report came from (1: decoded whole).
  size_t* ranges_used = nullptr;
  // Runs started before the file was written (start_waiting_decode_runs): the ranges that
  // decode from a pipe as they do read in place are given to them; the others, and any for
  // which none is left, are started as needed.
  WaitingDecodeRuns* waiting = nullptr;
};

// ffprobe runs started ahead of the decode check of an MP3 that is still being written, each
// loaded and waiting on a pipe for the bytes of one range, so that their start is not on the
// check's path. A decode given them (DecodeCheckOptions::waiting) feeds each the bytes of a
// range of the file it checks, read from that file; destruction ends and reaps the runs no
// range was given to, and waits for the others (which a decode has already waited for).
class WaitingDecodeRuns {
 public:
  struct Impl;
  explicit WaitingDecodeRuns(std::unique_ptr<Impl> impl);
  ~WaitingDecodeRuns();
  WaitingDecodeRuns(const WaitingDecodeRuns&) = delete;
  WaitingDecodeRuns& operator=(const WaitingDecodeRuns&) = delete;
  // The runs started (those whose start failed included), and those still waiting for a range.
  size_t size() const;
  size_t waiting() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the runs a decode of an MP3 of `bytes` bytes with these options gives ranges to
// through pipes; none when such a file is decoded whole, or without an executable.
std::unique_ptr<WaitingDecodeRuns> start_waiting_decode_runs(const std::optional<std::string>& ffprobe, uint64_t bytes,
                                                             const DecodeCheckOptions& options = {});

// A decode of the file by FFmpeg's decoders, run as ffprobe in a child process under a time
// and an address-space limit, so that a decoder that fails or faults on the data fails only
// this check: every frame is decoded (only the video's keyframes with DecodedFrames::Keyframes).
// The report's issues say how far the decode went ("media.frames_decoded:video <v> frame(s),
// audio <a> frame(s)", "video <k> keyframe(s)" for keyframes only) and what the decoders
// reported ("media.decode_errors:<n>: <first message>"). A decode that ran out of its time
// (decode_check_time_limit, by the recording's length where an AVI's, MP4's or QuickTime
// movie's header gives it) is Unknown with "media.decode_check_incomplete" and the frames it
// had decoded by then. No report without an executable, for other kinds, or when ffprobe
// cannot be started.
// An MP3 long enough is decoded in ranges side by side (plan_mp3_decode_segments), each run
// reading its range of the file in place, or from a pipe fed from the file when it was started
// ahead (DecodeCheckOptions::waiting); the report is the one the whole decode gives. Any
// run that does not end cleanly, or whose answer the ranges cannot reproduce, has the file
// decoded whole instead. Each run's time limit grows with the bytes it decodes.
// An AVI, MP4 or QuickTime file long enough, whose header gives its length, is decoded over
// time intervals side by side: its video in intervals cut at keyframes (where an MP4's
// keyframe times are known, mp4_keyframe_times), each reaching the keyframe that starts the
// next, and its audio in fewer, overlapping a little,
// beside a run that lists the demuxer's packets; the frames are counted once for each packet. That answer is taken only
// when every run ended cleanly without a message and the intervals decoded exactly the packets the whole decode decodes
// (every packet not marked to be discarded; of the video only the keyframes when only they are decoded), each to one
// frame; a run that ran out of time makes the decode incomplete; any other outcome has the file decoded whole.
std::optional<ValidationReport> decode_media_with_ffprobe(const std::optional<std::string>& ffprobe,
                                                          const std::string& path, FileKind kind,
                                                          const CancelFlag& cancel,
                                                          const DecodeCheckOptions& options = {});

// The report for one finished decode run: its exit code, its output (a "<type>,<count>" line
// for each stream, or a "<type>" line for each frame), its error text, and what it decoded of
// the video.
ValidationReport decode_check_report(int32_t exit_code, const std::string& stdout_text, const std::string& stderr_text,
                                     DecodedFrames frames = DecodedFrames::Every);

}  // namespace vl::mediacheck
