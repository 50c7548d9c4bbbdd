// The results queries on a job of 1,000,000 candidates of mixed kinds, paths and sizes while
// a scan thread keeps adding (and merging into) candidates: the first listing, which builds
// the indexes; then pages of every sort order under varied filters, folder-tree levels and
// summaries, each timed; and the memory the indexes hold per candidate. Prints JSON lines.
#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "app/results/folder_tree.h"
#include "app/results/query.h"
#include "app/results/summary.h"
#include "bench_candidates.h"

namespace {

using namespace vl;
using namespace vl::app::results;
using namespace vl::bench;

// The job's side: the candidate store under a reader-writer lock, its version and the log of
// entries replaced by merges.
struct Store {
  // Guards the three fields below: queries hold it shared, the scan thread holds it exclusively
  // for each batch.
  std::shared_mutex lock;
  std::vector<RecoveryCandidate> candidates;
  // Positions in candidates of entries changed in place. It only grows, and a position can occur
  // more than once.
  std::vector<uint32_t> replaced;
  uint64_t version = 0;
  // The span points into the vector's storage, which a push_back may move, so take and use a view
  // under the lock while the scan thread runs.
  CandidateSetView view() const { return CandidateSetView{candidates, version, std::span<const uint32_t>(replaced)}; }
};

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 300;
  std::mt19937_64 rng(42);
  Store store;
  // Leaves room for 20,000 batches of ten from the scan thread before the vector has to move its
  // entries while writers hold the lock.
  store.candidates.reserve(count + 200'000);
  for (size_t i = 0; i < count; ++i) store.candidates.push_back(candidate(rng, i));
  store.version = 1;

  CandidateIndex index;
  const auto t0 = Clock::now();
  // CPU time is taken beside wall time throughout: a wall time far above it means that the thread
  // was waiting or not scheduled, not computing.
  const double c0 = thread_cpu_ms();
  CandidatePage first;
  {
    std::shared_lock read(store.lock);
    first = list_candidates_page(index, store.view(), {}, 0, 200, {}, CandidateSort::Name);
  }
  const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  fmt::print("{{\"candidates\":{},\"first_query_ms\":{:.1f},\"first_query_cpu_ms\":{:.1f},\"total\":{}}}\n", count,
             first_ms, thread_cpu_ms() - c0, first.total);

  // The folder tree is built on its first use.
  {
    std::shared_lock read(store.lock);
    const auto start = Clock::now();
    const double cpu = thread_cpu_ms();
    folder_children(index, store.view(), "");
    fmt::print("{{\"first_tree_ms\":{:.1f},\"first_tree_cpu_ms\":{:.1f}}}\n",
               std::chrono::duration<double, std::milli>(Clock::now() - start).count(), thread_cpu_ms() - cpu);
  }

  // The scan keeps adding, and every tenth arrival merges into an earlier entry.
  std::atomic<bool> stop{false};
  // Atomic because it is raised after the batch's lock has been released.
  std::atomic<uint64_t> added{0};
  // Works on main's locals by reference, so it must be joined before they go out of scope. Its
  // numbering starts at count and so continues that of the first fill.
  std::thread scan([&] {
    std::mt19937_64 r(7);
    uint64_t n = count;
    while (!stop.load()) {
      {
        // The inner block ends the exclusive lock before the pause below, so that queries can get
        // in between batches.
        std::unique_lock write(store.lock);
        for (int k = 0; k < 10; ++k) store.candidates.push_back(candidate(r, n++));
        // Drawn after the ten additions, so the merged entry may be one of them.
        const auto pos = static_cast<uint32_t>(r() % store.candidates.size());
        store.candidates[pos].confidence = Confidence::High;
        store.candidates[pos].confidence_reasons.push_back("confirmed_by_bench");
        store.replaced.push_back(pos);
        // Raised in the same locked section as the additions, the merge and its log entry, so a
        // reader can't see changed candidates under an old version.
        ++store.version;
      }
      added += 10;
      // Limits the scan to about 1000 batches, or 10,000 candidates, a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  // Makes a filter from the defaults by letting the given function set just the fields it cares
  // about.
  const auto with = [](auto set) {
    CandidateFilter f;
    set(f);
    return f;
  };
  // The position in this list is the number printed as "filter N" and in the slow-page lines, so
  // reordering it changes what earlier results refer to. Number 0 filters nothing.
  const std::vector<CandidateFilter> filters = {
      {},
      with([](auto& f) { f.query = "rechnung"; }),
      with([](auto& f) { f.query = "ä"; }),
      with([](auto& f) { f.category = "image", f.min_confidence = Confidence::Medium; }),
      with([](auto& f) { f.deleted_only = true, f.min_size = 1 << 20; }),
      with([](auto& f) { f.modified_after = 1'500'000'000, f.hide_low_value = true; }),
      with([](auto& f) { f.no_path = true; }),
      with([](auto& f) { f.path_prefix = "Users/Anna"; }),
  };
  const std::vector<std::string> folders = {"", "Users", "Users/Anna", "Users/Anna/Pictures/2019", "<carved>",
                                            "Photos/Urlaub/Sommer/sub3"};
  Timings pages, tree, summary;
  // The same timings by shape: per filter (pages and summaries) and per sort order.
  std::vector<Timings> by_filter(filters.size()), summary_by_filter(filters.size()), by_sort(kCandidateSortCount);
  // The pages that make the tail: time, CPU, filter, sort and round.
  struct Slow {
    double ms, cpu;
    size_t filter, sort;
    int round;
  };
  std::vector<Slow> slowest;
  // A generator of its own, since the scan thread uses another at the same time. The fixed seed
  // repeats the same filters, sorts and folders in each run, though how far the scan has got at
  // each round varies.
  std::mt19937_64 pick(3);
  for (int i = 0; i < rounds; ++i) {
    const size_t fi = pick() % filters.size();
    const auto& f = filters[fi];
    const auto sort = static_cast<CandidateSort>(pick() % kCandidateSortCount);
    {
      std::shared_lock read(store.lock);
      // The clock starts once the lock is held, so waiting for the scan's batch is not part of the
      // page's time.
      const auto start = Clock::now();
      const double cpu = thread_cpu_ms();
      const auto page = list_candidates_page(index, store.view(), {}, pick() % 5000, 200, f, sort);
      // This appends the sample, so the back() calls below read this round's page and file the
      // same numbers under its filter and its sort order. It has to come first.
      pages.add(start, cpu);
      by_filter[fi].ms.push_back(pages.ms.back());
      by_filter[fi].cpu.push_back(pages.cpu.back());
      by_sort[static_cast<size_t>(sort)].ms.push_back(pages.ms.back());
      by_sort[static_cast<size_t>(sort)].cpu.push_back(pages.cpu.back());
      slowest.push_back({pages.ms.back(), pages.cpu.back(), fi, static_cast<size_t>(sort), i});
    }
    {
      // The lock is taken anew, so the scan may add a batch between the page and the tree level of
      // one round.
      std::shared_lock read(store.lock);
      const auto start = Clock::now();
      const double cpu = thread_cpu_ms();
      folder_children(index, store.view(), folders[pick() % folders.size()]);
      tree.add(start, cpu);
    }
    // With 300 rounds this makes 60 summaries, each under the filter of that round's page.
    if (i % 5 == 0) {
      std::shared_lock read(store.lock);
      const auto start = Clock::now();
      const double cpu = thread_cpu_ms();
      summarize_results(index, store.view(), {}, f);
      summary.add(start, cpu);
      summary_by_filter[fi].ms.push_back(summary.ms.back());
      summary_by_filter[fi].cpu.push_back(summary.cpu.back());
    }
  }
  // After the join no other thread touches the store, so the code below reads it without the lock.
  stop = true;
  scan.join();
  // The sample counts are printed because they are small: 60 summaries over eight filters are
  // seven or eight each, so a p99 there lies close to the slowest one.
  for (size_t k = 0; k < filters.size(); ++k) {
    fmt::print("{{\"shape\":\"filter {}\",\"pages\":{},\"page_p50_ms\":{:.2f},\"page_p99_ms\":{:.2f},"
               "\"page_p99_cpu_ms\":{:.2f},\"summaries\":{},\"summary_p99_ms\":{:.2f}}}\n",
               k, by_filter[k].ms.size(), by_filter[k].pct(0.5), by_filter[k].pct(0.99), by_filter[k].cpu_pct(0.99),
               summary_by_filter[k].ms.size(), summary_by_filter[k].pct(0.99));
  }
  // Slowest first by wall time; the loop below prints eight at most, or all of them when there
  // were fewer rounds.
  std::sort(slowest.begin(), slowest.end(), [](const Slow& a, const Slow& b) { return a.ms > b.ms; });
  for (size_t k = 0; k < std::min<size_t>(slowest.size(), 8); ++k) {
    fmt::print("{{\"slow_page_ms\":{:.2f},\"cpu_ms\":{:.2f},\"filter\":{},\"sort\":{},\"round\":{}}}\n",
               slowest[k].ms, slowest[k].cpu, slowest[k].filter, slowest[k].sort, slowest[k].round);
  }
  for (size_t k = 0; k < by_sort.size(); ++k) {
    fmt::print("{{\"shape\":\"sort {}\",\"pages\":{},\"page_p50_ms\":{:.2f},\"page_p99_ms\":{:.2f},"
               "\"page_p99_cpu_ms\":{:.2f}}}\n",
               k, by_sort[k].ms.size(), by_sort[k].pct(0.5), by_sort[k].pct(0.99), by_sort[k].cpu_pct(0.99));
  }
  // Divides by the size after the scan's additions, not by the starting count: 105,000,000 bytes
  // over 1,050,000 candidates give 100.0.
  const double per = static_cast<double>(index.memory_bytes()) / static_cast<double>(store.candidates.size());
  fmt::print("{{\"page_p50_ms\":{:.2f},\"page_p99_ms\":{:.2f},\"page_p99_cpu_ms\":{:.2f},\"tree_p99_ms\":{:.2f},"
             "\"tree_p99_cpu_ms\":{:.2f},\"summary_p99_ms\":{:.2f},\"summary_p99_cpu_ms\":{:.2f},"
             "\"added_meanwhile\":{},\"index_bytes_per_candidate\":{:.1f}}}\n",
             pages.pct(0.5), pages.pct(0.99), pages.cpu_pct(0.99), tree.pct(0.99), tree.cpu_pct(0.99),
             summary.pct(0.99), summary.cpu_pct(0.99), added.load(), per);
  return 0;
}
