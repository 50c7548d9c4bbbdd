// Session files of many realistic candidates: our streaming writer and reader beside
// nlohmann::json's dump and parse of the same document, in MB/s and peak memory.
//
//   bench_json_session                      (1,000,000 candidates)
//   VL_BENCH_CANDIDATES=100000 bench_json_session
//
// Counters: MB/s over the session text, peak_MB = growth of the peak resident set during
// the run, peak_per_text = peak_MB divided by the text's size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "domain/json/reader.h"
#include "domain/json/session_json.h"
#include "domain/json/writer.h"
#include "platform/file_input.h"

namespace {

// The number is read in base 10 up to the first other character, and text that doesn't start with
// a number gives 0, so the session then has its two summaries but no candidates.
size_t candidate_count() {
  const char* env = std::getenv("VL_BENCH_CANDIDATES");
  return env != nullptr ? std::strtoull(env, nullptr, 10) : 1'000'000;
}

// The result depends only on n, so runs with the same count work on the same document. Even
// indexes become file-system finds with paths, dates and two extents; odd ones become carved finds
// with one extent and a warning.
vl::Session make_session(size_t n) {
  vl::Session s;
  s.source_path = "/dev/sdb";
  s.source_len = 2'000'398'934'016;
  s.source_head_sha = std::string(64, 'a');
  s.saved_at = 1'765'000'000;
  s.summaries.push_back({"native.meta", n / 2, s.source_len, 3, 120'000, false, {"read_errors:3"}, false});
  // Subtracting keeps the two counts adding up to n when it is odd: 5 gives 2 and 3.
  s.summaries.push_back({"native.carve", n - n / 2, s.source_len, 0, 900'000, false, {}, false});
  s.candidates.reserve(n);
  const vl::FileKind kinds[] = {vl::FileKind::Jpeg, vl::FileKind::Docx, vl::FileKind::Pdf, vl::FileKind::Mp4};
  const char* exts[] = {"jpg", "docx", "pdf", "mp4"};
  for (size_t i = 0; i < n; ++i) {
    // Since the branch below also depends on i, even entries get only k = 0 or 2 (Jpeg, Pdf) and
    // odd ones only 1 or 3 (Docx, Mp4).
    const size_t k = i % 4;
    if (i % 2 == 0) {
      auto c = vl::new_candidate("ntfs:1048576:" + std::to_string(100000 + i), "native.ntfs", kinds[k],
                                 vl::DiscoveryMethod::FilesystemMetadata);
      const std::string name = "IMG_" + std::to_string(i) + "." + exts[k];
      c.source_target_id = "disk:0123456789abcdef";
      c.original_path = "/Users/alice/Documents/Project " + std::to_string(i % 97) + "/" + name;
      c.original_name = name;
      // Spreads the sizes over 4096 to 9,004,095 without a random generator: i = 2 gives 4096 +
      // 15838 = 19934.
      c.size_estimate = 4096 + (i * 7919) % 9'000'000;
      // Even indexes put the first extents 131072 bytes apart, so these 32768-byte runs never
      // overlap one another. For i = 2 they start at 1179648 and 900008192.
      c.source_extents = {{1048576 + i * 65536, 32768, false}, {900'000'000 + i * 4096, 8192, false}};
      c.confidence = vl::Confidence::High;
      c.confidence_reasons = {"mft_record_valid", "lfn_checksum_matched"};
      c.preview_available = true;
      // Only even i come here, so this holds for every sixth index, a third of these candidates.
      c.is_deleted = (i % 3) == 0;
      c.modified = 1'600'000'000 + static_cast<int64_t>(i);
      c.created = 1'500'000'000 + static_cast<int64_t>(i);
      c.partition_offset = 1048576;
      s.candidates.push_back(std::move(c));
    } else {
      // The id carries the same byte offset as the extent below: i = 3 gives "carve:1536" and an
      // extent at 1536 of 1003 bytes, which is also the size estimate.
      auto c = vl::new_candidate("carve:" + std::to_string(i * 512), "native.carve", kinds[k],
                                 vl::DiscoveryMethod::SignatureCarving);
      c.source_target_id = "disk:0123456789abcdef";
      c.size_estimate = 1000 + i % 5'000'000;
      c.source_extents = {{i * 512, 1000 + i % 5'000'000, false}};
      c.confidence = vl::Confidence::Medium;
      c.confidence_reasons = {"footer_found"};
      c.integrity_status = vl::IntegrityStatus::Validated;
      c.warnings = {"length_clamped_to_available"};
      c.suggested_name = "Holiday " + std::to_string(i) + "." + exts[k];
      s.candidates.push_back(std::move(c));
    }
  }
  return s;
}

// Built on the first call and kept until the process ends, so the benchmarks share one session and
// its memory belongs to their base, not to their peak.
const vl::Session& session() {
  static const vl::Session s = make_session(candidate_count());
  return s;
}

// The first call also builds the session. Benchmarks call it before their meter and loop, so that
// neither the building nor the memory of the input is counted.
const std::string& session_text() {
  static const std::string text = vl::json::write_session(session());
  return text;
}

// The process id keeps two runs at the same time from writing to one file. The temporary stream is
// closed at the end of its statement, so the text is written out before a reader gets the path.
const std::string& session_file() {
  static const std::string path = [] {
    std::string p = "/tmp/vl_bench_session_" + std::to_string(::getpid()) + ".json";
    std::ofstream(p, std::ios::binary) << session_text();
    return p;
  }();
  return path;
}

// Peak resident set in bytes since the last reset (Linux: VmHWM, reset through clear_refs).
uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 tests only for a prefix. The 6 skips "VmHWM:", strtoull passes over
    // the blanks and stops at the unit, and the kernel counts in KiB: "VmHWM: 2048 kB" gives
    // 2097152.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}
// The memory resident now, unlike the peak, which only rises between resets.
uint64_t current_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}
// Writing 5 sets the peak back to the present resident size. Without it a benchmark would report
// the highest peak of those that ran before it.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Create it after the inputs are built and just before the loop, and report after the loop;
// whatever is allocated earlier and kept counts as base.
struct PeakMeter {
  uint64_t base;
  PeakMeter() {
    reset_peak();
    base = current_rss();
  }
  // Megabytes are decimal here. Growth of 300,000,000 bytes over a text of 200,000,000 gives
  // peak_MB 300 and peak_per_text 1.5.
  void report(benchmark::State& state) const {
    const double peak = static_cast<double>(peak_rss() - base);
    const double size = static_cast<double>(session_text().size());
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["peak_per_text"] = peak / size;
    state.counters["text_MB"] = size / 1e6;
  }
};

// Each benchmark is rated by the size of the same text, whether it writes, streams or parses, so
// their MB/s can be compared directly.
void set_rate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(session_text().size()));
}

void BM_OurWrite(benchmark::State& state) {
  session_text();
  PeakMeter meter;
  // The text is freed inside the loop body, so its release is part of the measured time.
  for (auto _ : state) {
    std::string text = vl::json::write_session(session());
    benchmark::DoNotOptimize(text.data());
  }
  set_rate(state);
  meter.report(state);
}

void BM_OurWriteStreamed(benchmark::State& state) {
  session_text();
  PeakMeter meter;
  for (auto _ : state) {
    size_t total = 0;
    // The callback counts each piece and drops it, so the whole text is never gathered here and
    // the peak shows the writer's own needs. It always returns success, so a failed status comes
    // from the writer.
    auto st = vl::json::write_session(session(), [&](std::string_view piece) -> vl::Status {
      total += piece.size();
      return {};
    });
    benchmark::DoNotOptimize(total);
    if (!st) state.SkipWithError("write failed");
  }
  set_rate(state);
  meter.report(state);
}

void BM_NlohmannDump(benchmark::State& state) {
  // Parsed before the meter starts, so only dump is measured and the document tree is part of the
  // base. The ordered type keeps the keys in the order of our text.
  static const nlohmann::ordered_json dom = nlohmann::ordered_json::parse(session_text());
  PeakMeter meter;
  for (auto _ : state) {
    std::string text = dom.dump();
    benchmark::DoNotOptimize(text.data());
  }
  set_rate(state);
  meter.report(state);
}

void BM_OurRead(benchmark::State& state) {
  session_text();
  PeakMeter meter;
  for (auto _ : state) {
    auto s = vl::json::read_session(session_text());
    if (!s) state.SkipWithError(s.error().message.c_str());
    benchmark::DoNotOptimize(s->candidates.data());
  }
  set_rate(state);
  meter.report(state);
}

void BM_OurReadFile(benchmark::State& state) {
  // Writes the file ahead of time. The text it was made from stays in memory, but as part of the
  // base.
  session_file();
  PeakMeter meter;
  for (auto _ : state) {
    auto input = vl::platform::FileInput::open(session_file());
    if (!input) {
      state.SkipWithError(input.error().message.c_str());
      break;
    }
    auto s = vl::json::read_session(**input);
    // A read error is kept in the input's own status, so it is looked at after parsing and
    // replaces the result, even one that parsed.
    if (!(*input)->status()) s = std::unexpected((*input)->status().error());
    if (!s) state.SkipWithError(s.error().message.c_str());
    benchmark::DoNotOptimize(s->candidates.data());
  }
  set_rate(state);
  meter.report(state);
}

void BM_NlohmannParse(benchmark::State& state) {
  session_text();
  PeakMeter meter;
  for (auto _ : state) {
    // The whole document tree is built and destroyed within the iteration; asking for its size
    // only keeps the result in use.
    auto dom = nlohmann::json::parse(session_text());
    benchmark::DoNotOptimize(dom.size());
  }
  set_rate(state);
  meter.report(state);
}

// One fixed iteration, so the library doesn't repeat the run to find a count and the peak belongs
// to a single pass over the text.
BENCHMARK(BM_OurWrite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OurWriteStreamed)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OurRead)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OurReadFile)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The file can go only after all benchmarks are done, because BM_OurReadFile opens it in each
  // iteration.
  if (!session_file().empty()) std::remove(session_file().c_str());
  return 0;
}
