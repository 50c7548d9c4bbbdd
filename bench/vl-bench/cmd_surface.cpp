// `vl-bench surface SOURCE [--block-size N] [--stride N] [--media hdd|ssd|flash|unknown]`:
// the surface scan as the surface job runs it (a block device read with direct I/O, other
// sources through their readers); prints the report and a closing line with the throughput.

#include <fmt/format.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "diagnostics/surface.h"
#include "domain/json/report_json.h"
#include "platform/direct_read.h"
#include "terminal/command.h"

namespace {

// Options are checked before the source is opened, so a bad value ends the command without
// touching the device. Both ways of opening end in one owning pointer, and the scan and the
// printing below are the same for either.
int run_surface(const vl::terminal::Args& given) {
  vl::terminal::Args args = given;
  const std::string block = vl::terminal::take_option(args, "--block-size");
  const std::string stride = vl::terminal::take_option(args, "--stride");
  const std::string media = vl::terminal::take_option(args, "--media", "unknown");
  // Checked after the options are taken out, so what remains must be the source alone.
  if (args.size() != 1) return vl::terminal::usage_error("surface SOURCE [--block-size N] [--stride N] [--media M]");
  vl::diagnostics::SurfaceScanOptions options;
  try {
    if (!block.empty()) options.block_size = static_cast<uint32_t>(std::stoul(block));
    // A stride of 0 or 1 parses but leaves the default in place; 2 is the smallest value passed
    // on. Text that is no number throws and ends in the catch below.
    if (!stride.empty() && std::stoull(stride) >= 2) options.stride = std::stoull(stride);
  } catch (const std::exception&) {
    return vl::terminal::fail("--block-size and --stride take numbers");
  }
  auto kind = vl::diagnostics::parse_media_kind(media);
  if (!kind) return vl::terminal::fail("--media must be hdd, ssd, flash or unknown");
  options.media = *kind;

  // Started before the open, so "seconds" and the throughput include opening the source.
  vl::terminal::Stopwatch watch;
  std::unique_ptr<vl::BlockSource> source;
  struct stat st {};
  // stat follows symbolic links, so a link to a block device also takes the direct path. When stat
  // fails, the other branch tries the open and reports its error.
  if (::stat(args[0].c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
    auto direct = vl::platform::open_direct_source(args[0]);
    if (!direct) return vl::terminal::fail(vl::format_domain_error(direct.error()));
    source = std::move(direct->source);
  } else {
    auto opened = vl::terminal::open_source_as_app(args[0]);
    if (!opened) return vl::terminal::fail(vl::format_domain_error(opened.error()));
    source = std::move(*opened);
  }
  vl::NullProgressSink progress;
  vl::CancelFlag cancel;
  const auto report = vl::diagnostics::run_surface_scan(*source, options, vl::diagnostics::elapsed_clock(), progress, cancel);
  // Read once, before printing, so that both figures in the closing line rest on the same time:
  // 1073741824 bytes in 4 seconds give 256 MiB/s.
  const double seconds = watch.seconds();
  vl::terminal::print_line(vl::json::write_surface_report(report).dump());
  vl::terminal::print_line(nlohmann::ordered_json{{"bytes_read", report.bytes_read},
                                               {"seconds", seconds},
                                               {"mib_per_s", seconds > 0 ? static_cast<double>(report.bytes_read) / 1048576.0 / seconds : 0.0}}
                            .dump());
  return 0;
}

vl::terminal::Registration reg{"surface", "SOURCE [--block-size N] [--stride N] [--media M]", run_surface};

}  // namespace
