/*
 * Runs ffprobe on one media file and grades the outcome as a validation report. The closure keeps
 * the executable path and passes it to the probe, which filters by kind, runs the process under a
 * time limit and hands finished output to the grading step. An absent report means no check took
 * place, which differs from a report with status Unknown.
 */
#include "engine/adapters/ffprobe.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "mediacheck/decode_check.h"
#include "platform/process.h"

namespace vl::engine::adapters {

ValidationReport ffprobe_report(int32_t exit_code, const std::string& stdout_text, const std::string& stderr_text) {
  // Parsing does not throw; malformed JSON is not an object, so it counts as zero streams and ends
  // as Invalid.
  const nlohmann::json doc = nlohmann::json::parse(stdout_text, nullptr, false);
  size_t streams = 0;
  bool duration = false;
  if (doc.is_object()) {
    if (auto it = doc.find("streams"); it != doc.end() && it->is_array()) streams = it->size();
    if (auto f = doc.find("format"); f != doc.end() && f->is_object()) duration = f->contains("duration");
  }
  const bool errors = stderr_text.find_first_not_of(" \t\r\n\f\v") != std::string::npos;
  IntegrityStatus status = IntegrityStatus::Invalid;
  // Exit code 0 with two streams and a duration is Validated; error text or a missing duration
  // lowers it to PartiallyValid.
  if (exit_code == 0 && streams > 0) {
    status = (!errors && duration) ? IntegrityStatus::Validated : IntegrityStatus::PartiallyValid;
  }
  ValidationReport r{"ffprobe", {"streams=" + std::to_string(streams)}, status};
  if (errors) r.issues.push_back("ffprobe_reported_errors");
  return r;
}

std::optional<ValidationReport> probe_media_with_ffprobe(const std::optional<std::string>& ffprobe,
                                                         const std::string& path, FileKind kind,
                                                         const CancelFlag& cancel) {
  const auto absolute = mediacheck::probed_file(ffprobe, path, kind);
  if (!absolute) return std::nullopt;
  // The file: prefix keeps a colon in the path from being read as a protocol name.
  const std::vector<std::string> args = {"-v", "error", "-protocol_whitelist", "file", "-show_format",
                                         "-show_streams", "-of", "json", "file:" + *absolute};
  auto ran = platform::run_tool_process(*ffprobe, args, std::nullopt, mediacheck::kFfprobeTimeLimitSeconds, cancel);
  if (!ran) return std::nullopt;
  // Must come before the exit code is dereferenced below.
  if (ran->timed_out || ran->cancelled) return ValidationReport{"ffprobe", {"ffprobe_incomplete"}, IntegrityStatus::Unknown};
  return ffprobe_report(*ran->exit_code, ran->stdout_text, ran->stderr_text);
}

std::shared_ptr<const MediaProbe> ffprobe_validator_closure(std::optional<std::string> ffprobe) {
  auto exe = std::make_shared<const std::optional<std::string>>(std::move(ffprobe));
  return std::make_shared<const MediaProbe>([exe](const std::string& path, FileKind kind, const CancelFlag& cancel) {
    return probe_media_with_ffprobe(*exe, path, kind, cancel);
  });
}

}  // namespace vl::engine::adapters
