// The media probe: an independent check of an audio or video file by ffprobe.
#pragma once

#include <optional>
#include <string>

#include "domain/file_kind.h"
#include "domain/validation.h"
#include "engine/engine.h"

namespace vl::engine::adapters {

inline constexpr uint64_t kFfprobeTimeLimitSeconds = 60;

// True for the kinds the probe looks at (MIDI is not one).
bool is_probed_media_kind(FileKind kind);

// No report without an executable, for other kinds, or when ffprobe cannot be run.
std::optional<ValidationReport> probe_media_with_ffprobe(const std::optional<std::string>& ffprobe,
                                                         const std::string& path, FileKind kind,
                                                         const CancelFlag& cancel);

// The report for one finished ffprobe run (exit code, its JSON output, its error text).
ValidationReport ffprobe_report(int32_t exit_code, const std::string& stdout_text, const std::string& stderr_text);

inline constexpr uint64_t kDecodeCheckTimeLimitSeconds = 120;
inline constexpr uint64_t kDecodeCheckAddressSpace = 2ull << 30;  // 2 GiB

// A decode of the file by FFmpeg's decoders, run as ffprobe in a child process under a time
// and an address-space limit, so that a decoder that fails or faults on the data fails only
// this check: every video keyframe and every audio frame is decoded. The report's issues say
// how far the decode went ("media.frames_decoded:video <k> keyframe(s), audio <a> frame(s)")
// and what the decoders reported ("media.decode_errors:<n>: <first message>"). No report
// without an executable, for other kinds, or when ffprobe cannot be started.
std::optional<ValidationReport> decode_media_with_ffprobe(const std::optional<std::string>& ffprobe,
                                                          const std::string& path, FileKind kind,
                                                          const CancelFlag& cancel);

// The report for one finished decode run: its exit code, its output (a "<type>,<count>" line
// for each stream, or a "<type>" line for each frame) and its error text.
ValidationReport decode_check_report(int32_t exit_code, const std::string& stdout_text, const std::string& stderr_text);

// The registry's callable, bound to an executable found once.
std::shared_ptr<const MediaProbe> ffprobe_validator_closure(std::optional<std::string> ffprobe);

}  // namespace vl::engine::adapters
