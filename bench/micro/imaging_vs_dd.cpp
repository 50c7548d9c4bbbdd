// Imaging a file source (copy, map and SHA-256) against `dd bs=1M` of the same source, in
// the same run. Goal: imaging at least 0.9x the speed of dd. The source size in MiB comes
// from VL_BENCH_IMAGING_MIB (default 1024). The counter "ratio_to_dd" is dd's time divided
// by imaging's time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "storage/image_file.h"
#include "storage/imaging.h"

namespace {

namespace fs = std::filesystem;

std::string make_source(uint64_t bytes) {
  const std::string path = (fs::temp_directory_path() / "vl_bench_imaging_src.img").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<uint8_t> buf(1 << 20);
  std::mt19937_64 rng(1);
  for (uint64_t at = 0; at < bytes; at += buf.size()) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(&buf[i], &v, 8);
    }
    if (::write(fd, buf.data(), buf.size()) < 0) std::abort();
  }
  ::close(fd);
  return path;
}

double seconds_of(auto&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ImagingAgainstDd(benchmark::State& state) {
  const char* env = std::getenv("VL_BENCH_IMAGING_MIB");
  const uint64_t bytes = (env ? std::strtoull(env, nullptr, 10) : 1024) << 20;
  const std::string source_path = make_source(bytes);
  const std::string image_path = (fs::temp_directory_path() / "vl_bench_imaging_out.img").string();
  const std::string dd_path = (fs::temp_directory_path() / "vl_bench_dd_out.img").string();
  auto source = vl::storage::open_component_file(source_path);
  if (!source) std::abort();
  // The machine's I/O time varies from run to run: each iteration times both copies, in
  // alternating order, and the ratio compares the best time of each.
  double dd_best = 1e100, imaging_best = 1e100;
  auto time_dd = [&] {
    fs::remove(dd_path);
    ::sync();
    dd_best = std::min(dd_best, seconds_of([&] {
      const std::string cmd = "dd if='" + source_path + "' of='" + dd_path + "' bs=1M status=none";
      if (std::system(cmd.c_str()) != 0) std::abort();
    }));
  };
  auto time_imaging = [&] {
    fs::remove(image_path);
    ::sync();
    imaging_best = std::min(imaging_best, seconds_of([&] {
      auto image = vl::storage::ImagingFile::create(image_path).value();
      auto map = vl::storage::new_imaging_map(bytes);
      vl::NullProgressSink sink;
      vl::storage::NullImagingCheckpoint checkpoint;
      auto out = vl::storage::run_imaging(**source, image, map, vl::storage::ImagingOptions{}, sink,
                                          vl::CancelFlag(), checkpoint, vl::platform::Executor::process());
      if (!out || !out->sha256) std::abort();
    }));
  };
  bool dd_first = true;
  for (auto _ : state) {
    if (dd_first) {
      time_dd();
      time_imaging();
    } else {
      time_imaging();
      time_dd();
    }
    dd_first = !dd_first;
  }
  state.counters["dd_best_s"] = dd_best;
  state.counters["imaging_best_s"] = imaging_best;
  state.counters["ratio_to_dd"] = dd_best / imaging_best;
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<uint64_t>(state.iterations()) * bytes));
  fs::remove(source_path);
  fs::remove(image_path);
  fs::remove(dd_path);
}
BENCHMARK(BM_ImagingAgainstDd)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
