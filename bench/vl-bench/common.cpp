// Helpers shared by the subcommands: opening a source, candidate and summary lines.
#include <fmt/format.h>

#include "domain/json/records_json.h"
#include "domain/json/writer.h"
#include "repair/entry.h"
#include "storage/source.h"
#include "vl-bench/command.h"

namespace vl::bench {

Result<std::unique_ptr<BlockSource>> open_bench_source(const std::string& path) {
  return storage::open_source(path);
}

void print_candidate(const RecoveryCandidate& candidate) {
  // Being static, the writer keeps its state between calls: it must be cleared before each
  // candidate, and two threads must not call this at once.
  static json::Writer w;  // one buffer for every line
  w.clear();
  json::write_recovery_candidate(w, candidate);
  print_line(w.text());
}

void print_summary_line(const ScanSummary& summary, double seconds) {
  json::Writer w;
  w.begin_object();
  w.key("summary");
  json::write_scan_summary(w, summary);
  w.key("seconds");
  w.number(seconds);
  w.end_object();
  print_line(w.text());
}

// The callback runs inside an open object that already holds "file", so it may only add members
// and must leave closing to this loop. A file that cannot be read gets an "error" member instead,
// and the loop goes on; the return value is still 0, so callers have to look at the lines.
int for_each_file(const Args& args, std::string_view usage,
                  const std::function<void(json::Writer&, const std::string& path, const std::vector<uint8_t>&)>& fields) {
  if (args.empty()) return fail(usage);
  Stopwatch watch;
  for (const std::string& path : args) {
    json::Writer w;
    w.begin_object();
    w.key("file");
    w.string(path);
    auto bytes = repair::read_repair_input(path);
    if (!bytes) {
      w.key("error");
      w.string(format_domain_error(bytes.error()));
    } else {
      fields(w, path, *bytes);
    }
    w.end_object();
    print_line(w.take());
  }
  print_line(fmt::format("{{\"seconds\":{:.3f}}}", watch.seconds()));
  return 0;
}

// Names must match exactly, case included; an empty or unknown text gives nullopt and the caller
// words the error.
std::optional<ScanMode> parse_scan_mode(std::string_view text) {
  if (text == "recommended") return ScanMode::Recommended;
  if (text == "metadata_first") return ScanMode::MetadataFirst;
  if (text == "deep_signature") return ScanMode::DeepSignature;
  return std::nullopt;
}

}  // namespace vl::bench
