// Running an outside program: an argument vector (never a shell), standard input on the
// null device (or a secret, or a range of a file fed through a pipe), both output streams
// captured into capped buffers, all on the calling thread:
// one poll loop reads the streams as they come and looks at the child against a time limit
// and a cancel flag.
// The child leads its own process group; cancel and time-out end the whole group.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.h"

namespace vl::platform {

class Executor;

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

// How a secret reaches a child, never through its arguments or its environment: written to
// its standard input, which is then closed; or typed on a pseudo-terminal that is the child's
// controlling terminal and all three of its standard streams, for tools that read a secret
// only from a terminal. A terminal child's output is one stream (stdout_text), and what it
// printed up to the end of the line where the secret was typed is dropped, since tools echo
// what they read there.
enum class SecretChannel : uint8_t { StandardInput, Terminal };

struct ToolSecret {
  std::string text;
  SecretChannel channel = SecretChannel::StandardInput;
};

struct ToolExtras {
  std::optional<ToolSecret> secret;
  // Regular files the child may only read: each is bind-mounted read-only over itself in a
  // mount namespace of the child's own (a user namespace too where the process may not make
  // one alone), so that a tool that opens them for writing is refused. The child is not
  // started when that view cannot be made ("spawn failed: ...").
  std::vector<std::string> read_only_files;
  // The most address space the child may take (its RLIMIT_AS), so that a tool fed hostile
  // data fails on its own instead of taking the machine's memory.
  std::optional<uint64_t> address_space_limit;
  // Variables set in the child's environment (name, value), over what it inherits.
  std::vector<std::pair<std::string, std::string>> environment;
  // Standard input is a pipe, fed by wait_tool_process_with_input from a range of a file; until
  // then the child waits on it. Not with a secret.
  bool piped_input = false;
};

// The bytes a child started with piped_input reads on its standard input: `length` bytes of
// the open file `fd` from `offset`, copied in the kernel, after which its input ends. The file
// is read where it lies, so a child started early judges what the file holds at the wait.
struct ToolInputRange {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// A program that start_tool_process started and whose run wait_tool_process serves and waits
// for. The program dies with the thread that started it, so that thread is the one to wait.
// Dropped without a wait, it ends the program's whole group and reaps it.
class StartedTool {
 public:
  StartedTool() = default;
  StartedTool(StartedTool&& other) noexcept;
  StartedTool& operator=(StartedTool&& other) noexcept;
  StartedTool(const StartedTool&) = delete;
  StartedTool& operator=(const StartedTool&) = delete;
  ~StartedTool();
  bool running() const { return pid_ > 0; }

 private:
  friend Result<StartedTool> start_tool_process(const std::string&, const std::vector<std::string>&,
                                                const std::optional<std::string>&, const ToolExtras&);
  friend Result<ToolRun> wait_tool_process(StartedTool&, uint64_t, const CancelFlag&, const std::function<void()>&);
  friend Result<ToolRun> wait_tool_process_with_input(StartedTool&, const ToolInputRange&, uint64_t, const CancelFlag&,
                                                      const std::function<void()>&);
  void end();
  int pid_ = -1;
  int out_ = -1, err_ = -1, input_ = -1;
  const ToolSecret* secret_ = nullptr;  // the caller's extras.secret, read during the wait
  bool piped_input_ = false;            // input_ is the pipe a wait with input feeds
};

// Starts program (a path, not searched on PATH) with args. The failure is EngineUnavailable,
// "spawn failed: <io kind text>". A secret in extras is read, not copied: extras must outlive
// the wait.
[[nodiscard]]
Result<StartedTool> start_tool_process(const std::string& program, const std::vector<std::string>& args,
                                       const std::optional<std::string>& working_dir, const ToolExtras& extras = {});

// Serves a started program's streams until it ends, against the time limit (counted from this
// call) and the cancel flag. The poll hook is called once per poll cycle while the program
// still runs. The failure is EngineUnavailable, with the system's own text, when waiting fails,
// or when the program was already waited for.
[[nodiscard]]
Result<ToolRun> wait_tool_process(StartedTool& tool, uint64_t time_limit_seconds, const CancelFlag& cancel,
                                  const std::function<void()>& poll_hook = {});

// wait_tool_process for a program started with piped_input, whose standard input gets the
// range's bytes as it takes them, then its end. The failure is also EngineUnavailable when
// the program was not started with piped_input, or when the range could not be read ("the
// program's input could not be read: <io kind text>"; the program is then ended).
[[nodiscard]]
Result<ToolRun> wait_tool_process_with_input(StartedTool& tool, const ToolInputRange& input, uint64_t time_limit_seconds,
                                             const CancelFlag& cancel, const std::function<void()>& poll_hook = {});

// start_tool_process, then wait_tool_process.
[[nodiscard]]
Result<ToolRun> run_tool_process(const std::string& program, const std::vector<std::string>& args,
                                               const std::optional<std::string>& working_dir,
                                               uint64_t time_limit_seconds, const CancelFlag& cancel,
                                               const std::function<void()>& poll_hook = {},
                                               const ToolExtras& extras = {});

// A read-only loop device over a block device, so that a tool that opens its volume for
// writing is refused by the kernel. The device detaches itself when the last holder closes
// it; this object holds it open until it is destroyed.
class ReadOnlyLoop {
 public:
  ReadOnlyLoop() = default;
  ReadOnlyLoop(ReadOnlyLoop&& other) noexcept;
  ReadOnlyLoop& operator=(ReadOnlyLoop&& other) noexcept;
  ReadOnlyLoop(const ReadOnlyLoop&) = delete;
  ReadOnlyLoop& operator=(const ReadOnlyLoop&) = delete;
  ~ReadOnlyLoop();
  const std::string& path() const { return path_; }

 private:
  friend Result<ReadOnlyLoop> open_read_only_loop(const std::string& backing);
  std::string path_;
  int fd_ = -1;
};
[[nodiscard]] Result<ReadOnlyLoop> open_read_only_loop(const std::string& backing);

// Starts program with args in a session of its own, standard streams on the null device,
// and does not wait for it (a blocking task of `executor` reaps it). The failure is Internal,
// with the system's text. With a `settle` time, a program that ends within it is judged by its
// exit: one that failed (a non-zero status, a signal) is a failure naming the status, so that
// an opener which hands the work on and exits says whether it could; one still running after
// it counts as started.
[[nodiscard]] Status spawn_detached(Executor& executor, const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds settle = {});

}  // namespace vl::platform
