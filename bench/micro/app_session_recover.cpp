// Scan sessions and recover jobs at scale:
//  - SessionSaveLoad: save_session_file and load_session_file of a scan job holding N
//    candidates (VL_BENCH_CANDIDATES, default 1,000,000), MB/s over the file; compare with
//    bench_json_session, which measures the record forms alone.
//  - RecoverSmallFiles: a recover job of 10,000 files of 4 KiB from an image (copy, flush,
//    read-back and hash per file) beside `cp -r` plus `sha256sum` of the same files; counters
//    files_per_s, peer_files_per_s and the peak resident set.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "app/jobs.h"
#include "app/recover_job.h"
#include "app/sessions.h"

namespace {

namespace fsys = std::filesystem;
using namespace vl;

// An unset variable gives 1,000,000. Text that doesn't start with a number makes strtoull return
// 0, so the scan job then holds no candidates.
size_t candidate_count() {
  const char* env = std::getenv("VL_BENCH_CANDIDATES");
  return env != nullptr ? std::strtoull(env, nullptr, 10) : 1'000'000;
}

// Reads the kernel's high-water mark of resident memory in KiB, token by token until the key
// matches. The mark covers the whole process life, not one benchmark. Returns 0 where the file or
// the key is absent.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmHWM:") {
      in >> value;
      return value;
    }
  }
  return 0;
}

// Lets the benchmark thread block until a job reports its end. The flag is kept under the mutex,
// so a done event that arrives before wait() is not lost.
class DoneSink final : public app::JobEventSink {
 public:
  void progress(const std::string&, const JobProgress&, uint64_t) override {}
  void done(const app::JobStatus&) override {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void paused(const app::JobStatus&) override {}
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    // Clearing the flag makes the next round wait for its own event. Two events before one wait()
    // would count as one, so run one job at a time.
    done_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// A private scratch directory that lives as long as the benchmark function. Declare it before the
// app and the sink, so that it is destroyed after them.
struct Work {
  fsys::path dir;
  Work() {
    std::string pattern = (fsys::temp_directory_path() / "vl-bench-jobs-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, hence the mutable string.
    dir = ::mkdtemp(pattern.data());
  }
  ~Work() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    fsys::remove_all(dir, ec);
  }
};

// Candidates lie back to back: with size 4096, candidate 3 covers bytes 12288 to 16383.
// RecoverSmallFiles writes its image in this same layout, so the two must change together.
RecoveryCandidate carved(size_t i, uint64_t size) {
  RecoveryCandidate c = new_candidate("carve:" + std::to_string(i), "native.carve", FileKind::Unknown,
                                      DiscoveryMethod::SignatureCarving);
  c.source_extents.push_back(Extent{i * size, size});
  c.size_estimate = size;
  c.suggested_name = "file" + std::to_string(i) + ".bin";
  return c;
}

void SessionSaveLoad(benchmark::State& state) {
  Work work;
  const std::string image = (work.dir / "disk.img").string();
  { std::ofstream(image, std::ios::binary) << std::string(1 << 20, 'x'); }
  auto sink = std::make_shared<DoneSink>();
  auto app = app::new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()),
                          (work.dir / "data").string(), sink);
  auto job = app::new_job("scan-1-1", app::JobKind::Scan, image, std::nullopt);
  // The image is 1 MiB, so candidates from index 256 on (256 * 4096 = 1 MiB) point past its end.
  for (size_t i = 0; i < candidate_count(); ++i) app::merge_into_job(*job, carved(i, 4096));
  app::register_job(*app, job);
  uint64_t bytes = 0;
  // Separate clocks split saving from loading, which the framework's single loop time cannot do.
  double save_s = 0, load_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto path = app::save_session_file(app, job->id, (work.dir / "s.json").string());
    if (!path) state.SkipWithError(path.error().message.c_str());
    const auto t1 = std::chrono::steady_clock::now();
    bytes = fsys::file_size(*path);
    auto loaded = app::load_session_file(app, *path);
    if (!loaded) state.SkipWithError(loaded.error().message.c_str());
    const auto t2 = std::chrono::steady_clock::now();
    save_s += std::chrono::duration<double>(t1 - t0).count();
    load_s += std::chrono::duration<double>(t2 - t1).count();
    fsys::remove(*path);
  }
  // Takes the last file's size for every iteration, which holds as long as each round saves the
  // same job.
  state.counters["save_MB_per_s"] = static_cast<double>(bytes * static_cast<uint64_t>(state.iterations())) / 1e6 / save_s;
  state.counters["load_MB_per_s"] = static_cast<double>(bytes * static_cast<uint64_t>(state.iterations())) / 1e6 / load_s;
  state.SetBytesProcessed(static_cast<int64_t>(bytes * static_cast<uint64_t>(state.iterations())));
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}

void RecoverSmallFiles(benchmark::State& state) {
  constexpr size_t kFiles = 10'000;
  constexpr uint64_t kSize = 4096;
  Work work;
  const std::string image = (work.dir / "disk.img").string();
  fsys::create_directories(work.dir / "files");
  {
    // The inner scope closes the image, and so flushes it, before the job is started.
    std::ofstream out(image, std::ios::binary);
    std::string block(kSize, '\0');
    for (size_t i = 0; i < kFiles; ++i) {
      // Repeatable content that varies by file and position: file 0 begins with bytes 0 and 60,
      // file 1 with 243.
      for (size_t b = 0; b < kSize; ++b) block[b] = static_cast<char>((i * 2654435761u + b * 40503u) >> 7);
      out << block;
      // The peer's copy gets the same block as the image, so both sides handle equal bytes.
      std::ofstream(work.dir / "files" / ("file" + std::to_string(i) + ".bin"), std::ios::binary) << block;
    }
  }
  auto sink = std::make_shared<DoneSink>();
  auto app = app::new_app(std::make_shared<const engine::EngineRegistry>(engine::build_native_registry()),
                          std::nullopt, sink);
  auto job = app::new_job("scan-1-1", app::JobKind::Scan, image, std::nullopt);
  for (size_t i = 0; i < kFiles; ++i) app::merge_into_job(*job, carved(i, kSize));
  app::register_job(*app, job);

  double ours = 0, peer = 0;
  for (auto _ : state) {
    const fsys::path dest = work.dir / "out";
    // Each round starts with an empty destination, cleared before the clock starts.
    fsys::remove_all(dest);
    fsys::create_directories(dest);
    app::RecoverRequest request;
    request.jobId = job->id;
    request.destDir = dest.string();
    request.allMatching = true;
    const auto t0 = std::chrono::steady_clock::now();
    auto id = app::start_recover_job(app, request);
    if (!id) state.SkipWithError(id.error().message.c_str());
    // The start call alone doesn't mark the end of the work; the timed span runs until the done
    // event.
    sink->wait();
    const auto t1 = std::chrono::steady_clock::now();
    // The && chain stops at the first failure. With "+", find passes many files to each sha256sum,
    // so process starts add little to the peer's time.
    const std::string cmd = "cd '" + work.dir.string() + "' && rm -rf peer && cp -r files peer && " +
                            "find peer -type f -exec sha256sum {} + > /dev/null";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp or sha256sum failed");
    const auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    peer += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(static_cast<uint64_t>(state.iterations()) * kFiles);
  state.counters["files_per_s"] = n / ours;
  state.counters["peer_files_per_s"] = n / peer;
  // When both benchmarks run in one process, this peak can come from SessionSaveLoad, which is
  // registered first.
  state.counters["peak_MB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}

// A fixed iteration count keeps the framework from calling the function again to calibrate, which
// would repeat the costly setup.
BENCHMARK(SessionSaveLoad)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(RecoverSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
