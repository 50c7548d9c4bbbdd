// The commands of the terminal programs: vellarn-cli, the user's terminal program, and
// vl-bench, the benchmark and inspection tool, which holds vellarn-cli's commands and its own.
// Each command lives in its own file and registers itself:
//
//   static vl::terminal::Registration reg{"read", "SOURCE", run_read};
//
// A command prints one JSON document per line on stdout and ends with a line that holds
// "seconds". It returns the process exit code. The commands shared by both programs are built
// once, under cli/terminal; a program links them with its own and runs run_tool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/block_source.h"
#include "domain/candidate_store.h"
#include "domain/json/writer.h"
#include "domain/records.h"
#include "domain/scan.h"

namespace vl::terminal {

using Args = std::vector<std::string>;
using CommandFn = std::function<int(const Args&)>;

struct Command {
  std::string name;
  std::string usage;
  CommandFn run;
};

std::vector<Command>& commands();

struct Registration {
  Registration(std::string name, std::string usage, CommandFn run) {
    commands().push_back(Command{std::move(name), std::move(usage), std::move(run)});
  }
};

// The program a command runs in: its name (in usage texts and the version line) and what its
// usage text says of it.
struct ToolInfo {
  std::string_view name;
  std::string_view summary;
};
const ToolInfo& tool();

// The program's main: the command named by argv[1] with the rest of the arguments, or the
// usage text (exit code 2).
int run_tool(int argc, char** argv, const ToolInfo& info);

// Wall-clock stopwatch for the closing "seconds" line.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Prints a line to stdout, which is written out in blocks and at exit.
void print_line(std::string_view json);

// Bytes this process has read so far, through read system calls and queued reads (only the
// latter when the kernel does not say): what a command cost in reads, printed on its closing
// line.
uint64_t process_bytes_read();

// Returns the value of "--name VALUE" in args (and removes both), or the fallback.
std::string take_option(Args& args, std::string_view name, std::string fallback = {});

// Writes an error as {"error": message} and returns exit code 1.
int fail(std::string_view message);
// fail with "usage: <program> " followed by the command's name and arguments.
int usage_error(std::string_view command_and_arguments);

// The per-file loop of the FILE... subcommands: for each path one JSON line, {"file": path}
// followed by what fields writes about the file's bytes, or by "error" when it cannot be
// read; then the closing "seconds" line. Returns the exit code (usage text when no file).
int for_each_file(const Args& args, std::string_view usage,
                  const std::function<void(json::Writer&, const std::string& path, const std::vector<uint8_t>&)>& fields);

// Opens SOURCE the way the application does (devices, raw and every image format,
// behind the block cache).
[[nodiscard]] Result<std::unique_ptr<BlockSource>> open_source_as_app(const std::string& path);

// One candidate in its JSON form, on one line. Candidates' lines are held in a block of
// their own until it fills, the next print_line or flush_candidate_lines.
void print_candidate(const RecoveryCandidate& candidate);
// Every candidate of the list, in its order, as print_candidate would print them one by one.
void print_candidates(const CandidateList& list);
void flush_candidate_lines();
// The closing line of a scan or carve: {"summary": ScanSummary, "seconds": s}.
void print_summary_line(const ScanSummary& summary, double seconds);
// "recommended", "metadata_first" or "deep_signature".
std::optional<ScanMode> parse_scan_mode(std::string_view text);

}  // namespace vl::terminal
