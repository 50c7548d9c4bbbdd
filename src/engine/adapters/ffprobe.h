// The media probe: an independent check of an audio or video file by ffprobe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "domain/file_kind.h"
#include "domain/validation.h"
#include "engine/engine.h"

namespace vl::engine::adapters {

// No report without an executable, for kinds ffprobe does not look at, or when ffprobe cannot
// be run.
std::optional<ValidationReport> probe_media_with_ffprobe(const std::optional<std::string>& ffprobe,
                                                         const std::string& path, FileKind kind,
                                                         const CancelFlag& cancel);

// The report for one finished ffprobe run (exit code, its JSON output, its error text).
ValidationReport ffprobe_report(int32_t exit_code, const std::string& stdout_text, const std::string& stderr_text);

// The registry's callable, bound to an executable found once.
std::shared_ptr<const MediaProbe> ffprobe_validator_closure(std::optional<std::string> ffprobe);

}  // namespace vl::engine::adapters
