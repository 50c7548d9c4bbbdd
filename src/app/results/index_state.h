// Internal: the state behind CandidateIndex, shared by the listing and the folder tree.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <oneapi/tbb/parallel_for.h>

#include "app/results/candidate_filter.h"
#include "app/results/candidate_set.h"
#include "app/results/query.h"
#include "app/results/text_keys.h"
#include "platform/executor.h"
#include "platform/memory.h"

namespace vl::app::results {

__extension__ typedef unsigned __int128 ByteSum;

inline uint64_t saturate(ByteSum sum) {
  return sum > ByteSum(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(sum);
}

// Grows by an eighth rather than by doubling: these buffers are most of the index's memory.
// A large buffer's new storage is taken with the huge-page hint: the first build of a big
// job otherwise spends much of its time faulting in fresh pages.
template <typename Buffer>
void grow_by_eighth(Buffer& buffer, size_t needed) {
  if (needed <= buffer.capacity()) return;
  buffer.reserve(std::max(needed, buffer.size() + buffer.size() / 8));
  platform::advise_huge_pages(buffer.data(), buffer.capacity() * sizeof(*buffer.data()));
}

// One candidate as the indexes see it. Left uninitialised when made: every field is
// written when the candidate is entered (a million entries are not zeroed first).
struct IndexEntry {
  uint64_t text_offset;  // lower(name) + ' ' + lower(path or "") in the arena
  uint64_t size;         // 0 when absent
  int64_t modified;
  uint32_t name_length;
  uint32_t path_length;
  uint32_t folder;  // deepest folder node of its display path (0 = the root)
  FileKind kind;
  Confidence confidence;
  uint8_t flags;
};

// An allocator whose value-initialising construct leaves trivial types uninitialised.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

enum : uint8_t {
  kHasSize = 1,
  kHasModified = 2,
  kDeleted = 4,
  kHasPath = 8,
  kLowValue = 16,
};

struct FolderNode {
  std::string name;
  uint32_t parent = 0;
  uint64_t count = 0;
  ByteSum bytes = 0;
  std::map<std::string, uint32_t, std::less<>> children;
};

// Membership of the ids of one shared set, by position.
struct PositionSet {
  std::shared_ptr<const CandidateIdSet> source;
  std::vector<uint8_t> member;
};

class Matcher;

// The matches of one filter over the indexed positions, and the positions changed since.
struct MatchCache {
  CandidateFilter filter;
  std::shared_ptr<const CandidateIdSet> extras;
  std::shared_ptr<const CandidateIdSet> damaged;
  std::vector<uint8_t> match;
  uint64_t total = 0;
  std::vector<uint32_t> touched;
  uint64_t last_used = 0;
};

// Filters whose matches are kept: a user switching between a few views pages on without
// testing every candidate again. One byte per candidate each.
inline constexpr size_t kMatchCaches = 8;

class IndexState {
 public:
  explicit IndexState(platform::Executor& ex) : executor(ex), background_(ex, "vl-index", 1) {}
  IndexState(const IndexState&) = delete;
  IndexState& operator=(const IndexState&) = delete;
  ~IndexState() { finish_background(); }

  // Where the index's parallel slices and background sorts run.
  platform::Executor& executor;
  std::mutex mutex;
  bool valid = false;
  uint64_t version = 0;
  size_t replayed = 0;  // entries of the replacement log already applied
  std::vector<IndexEntry, UninitializedAllocator<IndexEntry>> entries;
  std::string arena;
  uint64_t live_text = 0;
  std::array<std::optional<std::vector<uint32_t>>, kCandidateSortCount> orders;
  // Per order: positions replaced and positions added since it was last brought up to date.
  std::array<std::vector<uint32_t>, kCandidateSortCount> pending_changed;
  std::array<std::vector<uint32_t>, kCandidateSortCount> pending_new;
  std::vector<FolderNode> folders;  // [0] is the root; empty until the tree is first asked for
  PositionSet extras;
  PositionSet damaged;

  // The matches of the last listings' filters, the least recently used dropped first.
  std::vector<MatchCache> match_caches;
  uint64_t match_clock = 0;

  // Brings every index up to the view; called with the mutex held. A fresh build sorts the
  // order first asked for (if any) at once and the others on a thread of their own.
  void sync(const CandidateSetView& view, std::optional<CandidateSort> first = std::nullopt);
  // Waits for the orders being built on their own thread and takes them in.
  void finish_background();
  const std::vector<uint32_t>& order(CandidateSort sort);
  const std::vector<uint8_t>& membership(PositionSet& set, const std::shared_ptr<const CandidateIdSet>& source,
                                         const CandidateList& candidates);

  std::string_view text(const IndexEntry& e) const {
    return std::string_view(arena).substr(e.text_offset, size_t{e.name_length} + 1 + e.path_length);
  }
  std::string_view name_key(const IndexEntry& e) const {
    return std::string_view(arena).substr(e.text_offset, e.name_length);
  }
  std::string_view path_key(const IndexEntry& e) const {
    return std::string_view(arena).substr(e.text_offset + e.name_length + 1, e.path_length);
  }
  uint64_t memory_bytes() const;
  // Builds the folder tree on first use; afterwards sync keeps it current.
  void ensure_tree(const CandidateList& candidates);
  // The node of a normalised folder prefix ("/" is the root), if any candidate lies below it.
  std::optional<uint32_t> find_folder(std::string_view normalized) const;
  bool less(CandidateSort sort, uint32_t a, uint32_t b) const;

 private:
  // The orders a fresh build left to a task of the executor (sorting in its compute arena):
  // they read the entries and the arena, so whatever changes those, or reads one of these
  // orders, first waits for it.
  platform::TaskGroup background_;
  bool background_running_ = false;
  std::array<std::vector<uint32_t>, kCandidateSortCount> background_built_;
  uint32_t background_mask_ = 0;
  std::vector<uint8_t> drop_marks_;  // all zero between calls of order()

  void reset();
  void build_all_orders(std::optional<CandidateSort> first);
  void apply(const CandidateList& candidates, const std::vector<uint32_t>& changed, size_t old_size);
  void fill_entry(uint32_t pos, const RecoveryCandidate& c);
  void fill_new(const CandidateList& candidates, size_t from);
  void add_to_tree(uint32_t pos, const RecoveryCandidate& c);
  void remove_from_tree(uint32_t pos);
};

// The filter test on one indexed position.
class Matcher {
 public:
  Matcher(IndexState& st, const CandidateSetView& view, const FilterSets& sets, const detail::PreparedFilter& prepared)
      : st_(st), rest_(prepared) {
    if ((prepared.hide_duplicates || prepared.duplicates_only) && sets.duplicate_extras) {
      extras_ = &st.membership(st.extras, sets.duplicate_extras, view.candidates);
    }
    if (prepared.damaged_only && sets.damaged) damaged_ = &st.membership(st.damaged, sets.damaged, view.candidates);
    // A folder prefix is answered by the tree: the candidates whose folder lies in the
    // prefix's subtree, which spares a look at every candidate's path.
    if (rest_.prefix) {
      st.ensure_tree(view.candidates);
      const auto node = st.find_folder(*rest_.prefix);
      in_subtree_.assign(st.folders.size(), 0);
      if (node) {
        // Children always come after their parents in the node list.
        in_subtree_[*node] = 1;
        for (size_t i = *node + 1; i < st.folders.size(); ++i) in_subtree_[i] = in_subtree_[st.folders[i].parent];
      }
      rest_.prefix.reset();
    }
  }

  bool operator()(uint32_t pos) const {
    const IndexEntry& e = st_.entries[pos];
    if (!in_subtree_.empty() && !in_subtree_[e.folder]) return false;
    detail::CandidateFacts facts;
    if (rest_.needs_text) facts.lowered_text = st_.text(e);
    facts.kind = e.kind;
    facts.confidence = e.confidence;
    facts.deleted = e.flags & kDeleted;
    facts.has_path = e.flags & kHasPath;
    facts.low_value = e.flags & kLowValue;
    if (e.flags & kHasSize) facts.size = e.size;
    if (e.flags & kHasModified) facts.modified = e.modified;
    // The prefix, the one rule that reads the candidate itself, was answered by the tree.
    if (!detail::facts_match(rest_, facts, nullptr)) return false;
    return detail::sets_match(rest_, extras_ && (*extras_)[pos], damaged_ && (*damaged_)[pos]);
  }

 private:
  IndexState& st_;
  detail::PreparedFilter rest_;
  const std::vector<uint8_t>* extras_ = nullptr;
  const std::vector<uint8_t>* damaged_ = nullptr;
  std::vector<uint8_t> in_subtree_;
};

// Which positions pass the filter, with how many do; in parallel slices on a large set.
std::vector<uint8_t> match_all(IndexState& st, const CandidateSetView& view, const FilterSets& sets,
                               const detail::PreparedFilter& prepared, uint64_t* total);

// Runs part(0) … part(parts - 1), side by side on the executor's compute arena.
template <typename Part>
void run_parts(platform::Executor& executor, size_t parts, Part&& part) {
  executor.compute(
      [&] { oneapi::tbb::parallel_for(size_t{0}, parts, [&](size_t p) { part(p); }); });
}

// Slices of a pass over n positions worth a thread of their own.
inline size_t parts_for(size_t n, size_t per_thread) {
  return std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), n / per_thread));
}

// The matches of a filter over the synced indexes, kept per filter: a filter asked for again
// (by a page or a summary) only tests the positions the scan touched since.
inline MatchCache& current_matches(IndexState& st, const CandidateSetView& view, const FilterSets& sets,
                                   const CandidateFilter& filter) {
  const auto prepared = detail::prepare_filter(filter);
  auto& caches = st.match_caches;
  auto cache = std::find_if(caches.begin(), caches.end(), [&](const MatchCache& c) {
    return c.filter == filter && c.extras == sets.duplicate_extras && c.damaged == sets.damaged;
  });
  if (cache != caches.end()) {
    if (!cache->touched.empty()) {
      const Matcher matches(st, view, sets, prepared);
      grow_by_eighth(cache->match, st.entries.size());
      cache->match.resize(st.entries.size(), 0);
      for (uint32_t pos : cache->touched) {
        const uint8_t now = matches(pos) ? 1 : 0;
        cache->total = cache->total - cache->match[pos] + now;
        cache->match[pos] = now;
      }
      cache->touched.clear();
    }
  } else {
    if (caches.size() < kMatchCaches) {
      cache = caches.emplace(caches.end());
    } else {
      cache = std::min_element(caches.begin(), caches.end(),
                               [](const MatchCache& a, const MatchCache& b) { return a.last_used < b.last_used; });
      *cache = MatchCache{};
    }
    cache->filter = filter;
    cache->extras = sets.duplicate_extras;
    cache->damaged = sets.damaged;
    cache->match = match_all(st, view, sets, prepared, &cache->total);
  }
  cache->last_used = ++st.match_clock;
  return *cache;
}

// Walks the matches in the sort's order, handing each position with its rank to visit until
// visit returns false. Returns how many matched in all.
template <typename Visit>
uint64_t walk_matches(IndexState& st, const CandidateSetView& view, const FilterSets& sets,
                      const CandidateFilter& filter, CandidateSort sort, Visit&& visit) {
  st.sync(view, sort);
  const MatchCache& cache = current_matches(st, view, sets, filter);
  uint64_t rank = 0;
  for (uint32_t pos : st.order(sort)) {
    if (!cache.match[pos]) continue;
    if (!visit(pos, rank++)) break;
  }
  return cache.total;
}

class IndexAccess {
 public:
  static IndexState& state(CandidateIndex& index) { return *index.state_; }
};

}  // namespace vl::app::results
