// `vl-bench decode-check FILE... [--min-segment BYTES] [--segments N]`: the decoders' check of
// each MP3 as the repair runs it on its copy, one JSON line per file: how many ranges the
// decode was cut into and the report. `--min-segment 0` decodes every file whole, so the two
// answers can be compared.
#include <thread>

#include <fmt/format.h>

#include "domain/json/writer.h"
#include "engine/adapters/ffprobe.h"
#include "engine/adapters/tools.h"
#include "platform/file_system.h"
#include "platform/mapped_file.h"
#include "repair/json_forms.h"
#include "vl-bench/command.h"

namespace {

namespace adapters = vl::engine::adapters;

int run_decode_check(const vl::bench::Args& given) {
  vl::bench::Args args = given;
  const std::string min_text = vl::bench::take_option(args, "--min-segment");
  const std::string segments_text = vl::bench::take_option(args, "--segments", "0");
  if (args.empty()) return vl::bench::fail("usage: vl-bench decode-check FILE... [--min-segment BYTES] [--segments N]");
  const auto ffprobe = adapters::locate_tool(adapters::ffprobe_tool_row());
  if (!ffprobe) return vl::bench::fail("ffprobe not found");
  adapters::DecodeCheckOptions options;
  const bool whole = min_text == "0";
  if (!min_text.empty() && !whole) options.min_segment_bytes = options.first_min_segment_bytes = std::stoull(min_text);
  options.max_segments = whole ? 1u : static_cast<unsigned>(std::stoul(segments_text));
  const vl::CancelFlag cancel;
  vl::bench::Stopwatch watch;
  for (const std::string& path : args) {
    // How the decode would be cut, from the plan alone (it is made again inside the check).
    size_t ranges = 1;
    if (!whole) {
      if (auto fd = vl::platform::open_read_only(path)) {
        const auto info = vl::platform::path_info(fd->get());
        if (info && info->is_regular() && info->size > 0) {
          if (auto mapped = vl::platform::MappedFile::map_read_only(fd->get(), info->size)) {
            vl::platform::MappedReadGuard guard(**mapped);
            const unsigned most = options.max_segments ? options.max_segments : std::max(1u, std::thread::hardware_concurrency());
            const auto plan = adapters::plan_mp3_decode_segments((*mapped)->bytes(), options.min_segment_bytes,
                                                                   options.first_min_segment_bytes, most, cancel);
            ranges = std::max<size_t>(1, plan.size());
          }
        }
      }
    }
    const auto report = adapters::decode_media_with_ffprobe(ffprobe, path, vl::FileKind::Mp3, cancel, options);
    vl::json::Writer w;
    w.begin_object();
    w.key("file");
    w.string(path);
    w.key("ranges");
    w.uint(static_cast<uint64_t>(ranges));
    w.key("report");
    if (report) vl::repair::write_validation_report(w, *report);
    else w.null();
    w.end_object();
    vl::bench::print_line(w.text());
  }
  vl::bench::print_line(fmt::format("{{\"seconds\":{:.3f}}}", watch.seconds()));
  return 0;
}

vl::bench::Registration reg{"decode-check", "FILE... [--min-segment BYTES] [--segments N]", run_decode_check};

}  // namespace
