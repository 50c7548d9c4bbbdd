#include "engine/adapters/ffprobe.h"

#include <charconv>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/file_system.h"
#include "platform/process.h"

namespace vl::engine::adapters {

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

ValidationReport ffprobe_report(int32_t exit_code, const std::string& stdout_text, const std::string& stderr_text) {
  const nlohmann::json doc = nlohmann::json::parse(stdout_text, nullptr, false);
  size_t streams = 0;
  bool duration = false;
  if (doc.is_object()) {
    if (auto it = doc.find("streams"); it != doc.end() && it->is_array()) streams = it->size();
    if (auto f = doc.find("format"); f != doc.end() && f->is_object()) duration = f->contains("duration");
  }
  const bool errors = stderr_text.find_first_not_of(" \t\r\n\f\v") != std::string::npos;
  IntegrityStatus status = IntegrityStatus::Invalid;
  if (exit_code == 0 && streams > 0) {
    status = (!errors && duration) ? IntegrityStatus::Validated : IntegrityStatus::PartiallyValid;
  }
  ValidationReport r{"ffprobe", {"streams=" + std::to_string(streams)}, status};
  if (errors) r.issues.push_back("ffprobe_reported_errors");
  return r;
}

// The file ffprobe is given, as an absolute path (the caller makes it a file: URL and allows
// only that protocol, so a crafted file, a playlist or a reference movie, cannot make ffprobe
// open network or other local resources); none when there is no ffprobe or nothing to probe.
static std::optional<std::string> probed_file(const std::optional<std::string>& ffprobe, const std::string& path,
                                              FileKind kind) {
  if (!ffprobe || !is_probed_media_kind(kind)) return std::nullopt;
  auto absolute = platform::absolute_path(path);
  if (!absolute) return std::nullopt;
  return std::move(*absolute);
}

std::optional<ValidationReport> probe_media_with_ffprobe(const std::optional<std::string>& ffprobe,
                                                         const std::string& path, FileKind kind,
                                                         const CancelFlag& cancel) {
  const auto absolute = probed_file(ffprobe, path, kind);
  if (!absolute) return std::nullopt;
  const std::vector<std::string> args = {"-v", "error", "-protocol_whitelist", "file", "-show_format",
                                         "-show_streams", "-of", "json", "file:" + *absolute};
  auto ran = platform::run_tool_process(*ffprobe, args, std::nullopt, kFfprobeTimeLimitSeconds, cancel);
  if (!ran) return std::nullopt;
  if (ran->timed_out || ran->cancelled) return ValidationReport{"ffprobe", {"ffprobe_incomplete"}, IntegrityStatus::Unknown};
  return ffprobe_report(*ran->exit_code, ran->stdout_text, ran->stderr_text);
}

ValidationReport decode_check_report(int32_t exit_code, const std::string& stdout_text, const std::string& stderr_text) {
  uint64_t video = 0, audio = 0;
  size_t at = 0;
  while (at < stdout_text.size()) {
    size_t end = stdout_text.find('\n', at);
    if (end == std::string::npos) end = stdout_text.size();
    // "<type>,<frames decoded>" for each stream, or "<type>" for each frame decoded.
    const std::string_view line = std::string_view(stdout_text).substr(at, end - at);
    at = end + 1;
    const size_t comma = line.find(',');
    if (comma == std::string_view::npos) {
      if (line.starts_with("video")) ++video;
      else if (line.starts_with("audio")) ++audio;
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
    if (type == "video") video += n;
    else if (type == "audio") audio += n;
  }
  uint64_t errors = 0;
  std::string first;
  at = 0;
  while (at < stderr_text.size()) {
    size_t end = stderr_text.find('\n', at);
    if (end == std::string::npos) end = stderr_text.size();
    std::string_view line = std::string_view(stderr_text).substr(at, end - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) {
      if (errors++ == 0) first = std::string(line.substr(0, 200));
    }
    at = end + 1;
  }
  ValidationReport r{"ffmpeg-decode", {}, IntegrityStatus::Validated};
  r.issues.push_back("media.frames_decoded:video " + std::to_string(video) + " keyframe(s), audio " +
                     std::to_string(audio) + " frame(s)");
  if (errors > 0) r.issues.push_back("media.decode_errors:" + std::to_string(errors) + ": " + first);
  if (exit_code != 0) r.issues.push_back("media.decoder_exit:" + std::to_string(exit_code));
  if (video + audio == 0) {
    r.issues.emplace_back("media.nothing_decoded");
    r.status = IntegrityStatus::Invalid;
  } else if (errors > 0 || exit_code != 0) {
    r.status = IntegrityStatus::PartiallyValid;
  }
  return r;
}

std::optional<ValidationReport> decode_media_with_ffprobe(const std::optional<std::string>& ffprobe,
                                                          const std::string& path, FileKind kind,
                                                          const CancelFlag& cancel) {
  const auto absolute = probed_file(ffprobe, path, kind);
  if (!absolute) return std::nullopt;
  // Every frame is decoded and counted, and only the counts are printed, one line a stream:
  // a line a frame would take a long recording past what the capture of the output holds.
  // -skip_frame nokey leaves the video frames between keyframes out (audio frames are all key
  // frames), so the check costs a fraction of playing.
  const std::vector<std::string> counted = {"-v", "error", "-protocol_whitelist", "file", "-skip_frame", "nokey",
                                            "-count_frames", "-show_entries", "stream=codec_type,nb_read_frames",
                                            "-of", "csv=p=0", "file:" + *absolute};
  // The same decode with a line for each frame as it is decoded: the counts come only after
  // the last frame, so a decoder that fails on the way is asked again how far it came.
  const std::vector<std::string> listed = {"-v", "error", "-protocol_whitelist", "file", "-skip_frame", "nokey",
                                           "-show_entries", "frame=media_type", "-of", "csv=p=0", "file:" + *absolute};
  platform::ToolExtras extras;
  extras.address_space_limit = kDecodeCheckAddressSpace;
  // Libraries that FFmpeg's filters pull in set up thread pools as they load (OpenBLAS reserves
  // buffers for every core, and under the limit retries for ever): one thread each keeps them
  // small; the decode does not use them.
  extras.environment = {{"OPENBLAS_NUM_THREADS", "1"}, {"OMP_NUM_THREADS", "1"}};
  auto ran = platform::run_tool_process(*ffprobe, counted, std::nullopt, kDecodeCheckTimeLimitSeconds, cancel, {}, extras);
  if (ran && ran->exit_code && *ran->exit_code != 0 && ran->stdout_text.find(',') == std::string::npos) {
    ran = platform::run_tool_process(*ffprobe, listed, std::nullopt, kDecodeCheckTimeLimitSeconds, cancel, {}, extras);
  }
  if (!ran) return std::nullopt;
  if (ran->timed_out || ran->cancelled) {
    return ValidationReport{"ffmpeg-decode", {"media.decode_check_incomplete"}, IntegrityStatus::Unknown};
  }
  return decode_check_report(*ran->exit_code, ran->stdout_text, ran->stderr_text);
}

std::shared_ptr<const MediaProbe> ffprobe_validator_closure(std::optional<std::string> ffprobe) {
  auto exe = std::make_shared<const std::optional<std::string>>(std::move(ffprobe));
  return std::make_shared<const MediaProbe>([exe](const std::string& path, FileKind kind, const CancelFlag& cancel) {
    return probe_media_with_ffprobe(*exe, path, kind, cancel);
  });
}

}  // namespace vl::engine::adapters
