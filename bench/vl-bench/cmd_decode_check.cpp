// `vl-bench decode-check FILE... [--min-segment BYTES] [--segments N] [--waiting] [--keyframes]`:
// the decoders' check of each file as the repair runs it on its copy, one JSON line per file: how
// many ranges (or time intervals) the report came from (1: decoded whole), the seconds the check
// took and the report. `--keyframes` decodes only the video's keyframes, to compare the cost of
// decoding every frame with it. The kind is told
// by the name's ending (.avi, .mp4, .mov; anything else is taken for an MP3). `--min-segment 0`
// decodes every file whole, so the two answers can be compared. `--waiting` starts the runs
// that read an MP3's ranges from pipes before each file's decode, as the repair does before it
// writes its copy.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "domain/json/writer.h"
#include "engine/adapters/tools.h"
#include "mediacheck/decode_check.h"
#include "repair/json_forms.h"
#include "terminal/command.h"

namespace {

namespace adapters = vl::engine::adapters;
namespace mediacheck = vl::mediacheck;

int run_decode_check(const vl::terminal::Args& given) {
  vl::terminal::Args args = given;
  const std::string min_text = vl::terminal::take_option(args, "--min-segment");
  const std::string segments_text = vl::terminal::take_option(args, "--segments", "0");
  const bool waiting = std::erase(args, std::string("--waiting")) > 0;
  const bool keyframes = std::erase(args, std::string("--keyframes")) > 0;
  if (args.empty()) {
    return vl::terminal::usage_error(
        "decode-check FILE... [--min-segment BYTES] [--segments N] [--waiting] [--keyframes]");
  }
  const auto ffprobe = adapters::locate_tool(adapters::ffprobe_tool_row());
  if (!ffprobe) return vl::terminal::fail("ffprobe not found");
  mediacheck::DecodeCheckOptions options;
  const bool whole = min_text == "0";
  if (!min_text.empty() && !whole) options.min_segment_bytes = options.first_min_segment_bytes = std::stoull(min_text);
  options.max_segments = whole ? 1u : static_cast<unsigned>(std::stoul(segments_text));
  if (keyframes) options.frames = mediacheck::DecodedFrames::Keyframes;
  const vl::CancelFlag cancel;
  vl::terminal::Stopwatch watch;
  for (const std::string& path : args) {
    const std::string ending = std::filesystem::path(path).extension().string();
    const vl::FileKind kind = ending == ".avi"   ? vl::FileKind::Avi
                              : ending == ".mp4" ? vl::FileKind::Mp4
                              : ending == ".mov" ? vl::FileKind::Mov
                                                 : vl::FileKind::Mp3;
    size_t ranges = 1;
    options.ranges_used = &ranges;
    std::unique_ptr<mediacheck::WaitingDecodeRuns> runs;
    if (waiting && !whole && kind == vl::FileKind::Mp3) {
      std::error_code size_error;
      const auto size = std::filesystem::file_size(path, size_error);
      if (!size_error) runs = mediacheck::start_waiting_decode_runs(ffprobe, size, options);
    }
    options.waiting = runs.get();
    vl::terminal::Stopwatch one;
    const auto report = mediacheck::decode_media_with_ffprobe(ffprobe, path, kind, cancel, options);
    const double seconds = one.seconds();
    // The plan again, from the file's bytes, to tell whether the padding frames a LAME tag has
    // the decode drop had a range of their own.
    bool padding_range = false;
    if (ranges > 1 && kind == vl::FileKind::Mp3) {
      std::ifstream in(path, std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const unsigned most = options.max_segments ? options.max_segments : std::max(1u, std::thread::hardware_concurrency());
      for (const auto& s : mediacheck::plan_mp3_decode_segments(bytes, options.min_segment_bytes,
                                                              options.first_min_segment_bytes, most, cancel)) {
        padding_range = padding_range || s.own_frames_dropped;
      }
    }
    vl::json::Writer w;
    w.begin_object();
    w.key("file");
    w.string(path);
    w.key("ranges");
    w.uint(static_cast<uint64_t>(ranges));
    w.key("padding_range");
    w.boolean(padding_range);
    w.key("file_seconds");
    w.number(std::round(seconds * 1000) / 1000);
    w.key("report");
    if (report) vl::repair::write_validation_report(w, *report);
    else w.null();
    w.end_object();
    vl::terminal::print_line(w.text());
  }
  vl::terminal::print_line(fmt::format("{{\"seconds\":{:.3f}}}", watch.seconds()));
  return 0;
}

vl::terminal::Registration reg{"decode-check", "FILE... [--min-segment BYTES] [--segments N] [--waiting] [--keyframes]",
                               run_decode_check};

}  // namespace
