// Running an outside program: an argument vector (never a shell), standard input on the
// null device, both output streams captured into capped buffers by two reader threads,
// and the calling thread polling the child against a time limit and a cancel flag.
// The child leads its own process group; cancel and time-out end the whole group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.h"

namespace vl::platform {

inline constexpr size_t kToolReadChunk = 8192;
inline constexpr size_t kToolCaptureLimit = 4194304;  // per stream
inline constexpr int kToolPollMillis = 50;
// How long a group asked to end with SIGTERM gets before SIGKILL.
inline constexpr int kToolTermGraceMillis = 2000;

// Exactly one of: exit_code present, timed_out, cancelled.
struct ToolRun {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int32_t> exit_code;  // a child ended by a signal reports 128 + the signal
  bool timed_out = false;
  bool cancelled = false;
};

// Runs program (a path, not searched on PATH) with args. The poll hook is called once per
// poll cycle while the program still runs. Failure texts: "spawn failed: <io kind text>"
// when the program cannot be started, the error's own text when waiting fails.
std::expected<ToolRun, std::string> run_tool_process(const std::string& program, const std::vector<std::string>& args,
                                                     const std::optional<std::string>& working_dir,
                                                     uint64_t time_limit_seconds, const CancelFlag& cancel,
                                                     const std::function<void()>& poll_hook = {});

// Starts program with args in a session of its own, standard streams on the null device,
// and does not wait for it (a background thread reaps it). The failure is the system's text.
std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Drains fd to its end, keeping at most kToolCaptureLimit bytes, and closes it; the kept
// bytes come back as UTF-8 with invalid sequences replaced. A negative fd gives "".
std::string read_capped_output(int fd);

}  // namespace vl::platform
