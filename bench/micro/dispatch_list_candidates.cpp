// list_candidates through the dispatcher, as the page calls it: a scan job of 1,000,000
// candidates in the App's job table and N calls (100,000 by default) with varied filters,
// sort orders and offsets, each carrying its request as JSON and receiving the reply text.
// Prints JSON lines with the first call and the p50/p99 of the others (wall and CPU).
//   bench_dispatch_list_candidates [candidates] [calls]
#include <fmt/format.h>

#include <random>

#include "app/jobs.h"
#include "bench_candidates.h"
#include "ipc/dispatcher.h"

using namespace vl;
using namespace vl::bench;

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
  const size_t calls = argc > 2 ? std::stoul(argv[2]) : 100'000;
  auto app = app::new_app(nullptr, std::nullopt, nullptr);
  const std::string job_id = app::next_job_id(*app, "scan");
  auto job = app::new_job(job_id, app::JobKind::Scan, "/nonexistent/bench.img", std::nullopt);
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < count; ++i) app::merge_into_job(*job, candidate(rng, i));
  app::register_job(*app, job);
  ipc::Dispatcher dispatcher(app);
  ipc::register_sync_commands(dispatcher);

  size_t reply_bytes = 0;
  auto call = [&](nlohmann::json req) {
    ipc::Answer answer;
    dispatcher.dispatch_command(
        ipc::Invocation{"list_candidates", nlohmann::json{{"req", std::move(req)}}, [&](ipc::Answer a) { answer = std::move(a); }});
    if (!answer.ok) fmt::print(stderr, "refused: {}\n", answer.json);
    reply_bytes += answer.json.size();
  };

  const auto t0 = Clock::now();
  const double c0 = thread_cpu_ms();
  call({{"jobId", job_id}});
  fmt::print("{{\"candidates\":{},\"first_call_ms\":{:.1f},\"first_call_cpu_ms\":{:.1f}}}\n", count,
             std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), thread_cpu_ms() - c0);

  const std::vector<nlohmann::json> filters = {
      nlohmann::json::object(),
      {{"query", "rechnung"}},
      {{"category", "image"}, {"minConfidence", "Medium"}},
      {{"deletedOnly", true}, {"minSize", 1 << 20}},
      {{"modifiedAfter", 1'500'000'000}, {"hideLowValue", true}},
      {{"noPath", true}},
      {{"pathPrefix", "Users/Anna"}},
  };
  const char* const sorts[] = {"name", "size", "type", "confidence", "modified", "path"};
  Timings timings;
  std::mt19937_64 pick(3);
  const auto run_start = Clock::now();
  for (size_t i = 0; i < calls; ++i) {
    nlohmann::json req{{"jobId", job_id},
                       {"offset", pick() % 5000},
                       {"limit", 200},
                       {"filter", filters[pick() % std::size(filters)]},
                       {"sort", sorts[pick() % std::size(sorts)]}};
    const auto start = Clock::now();
    const double cpu = thread_cpu_ms();
    call(std::move(req));
    timings.add(start, cpu);
  }
  fmt::print("{{\"calls\":{},\"p50_ms\":{:.2f},\"p99_ms\":{:.2f},\"p50_cpu_ms\":{:.2f},\"p99_cpu_ms\":{:.2f},"
             "\"reply_bytes\":{},\"seconds\":{:.1f}}}\n",
             calls, timings.pct(0.5), timings.pct(0.99), timings.cpu_pct(0.5), timings.cpu_pct(0.99), reply_bytes,
             std::chrono::duration<double>(Clock::now() - run_start).count());
  return 0;
}
