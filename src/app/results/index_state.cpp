#include "app/results/index_state.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "app/results/text_keys.h"

namespace vl::app::results {
namespace {

// The first eight bytes of a key, big-endian, so that comparing two prefixes as numbers
// agrees with comparing the texts byte-wise wherever the prefixes differ.
uint64_t key_prefix(std::string_view key) {
  uint8_t bytes[8] = {};
  std::memcpy(bytes, key.data(), std::min<size_t>(key.size(), 8));
  uint64_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

// The folder segments of a display path: every '/'-separated piece but the last.
template <typename F>
void for_each_folder(std::string_view path, F&& f) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t slash;
  while ((slash = path.find('/')) != std::string_view::npos) {
    f(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

void IndexState::reset() {
  valid = false;
  version = 0;
  replayed = 0;
  entries.clear();
  arena.clear();
  live_text = 0;
  for (auto& o : orders) o.reset();
  for (auto& p : pending_changed) p.clear();
  for (auto& p : pending_new) p.clear();
  if (!folders.empty()) {
    folders.clear();
    folders.emplace_back();
  }
  extras = {};
  damaged = {};
  match_caches.clear();
  drop_marks_.clear();
}

// Fills one entry, its text appended to the given arena (offsets relative to that arena).
void fill_entry_into(IndexEntry& e, std::string& text, const RecoveryCandidate& c) {
  e.text_offset = text.size();
  const size_t name_length = detail::append_lowered_text(text, c);
  e.name_length = static_cast<uint32_t>(name_length);
  e.path_length = static_cast<uint32_t>(text.size() - e.text_offset - name_length - 1);
  e.size = c.size_estimate.value_or(0);
  e.modified = c.modified.value_or(0);
  e.kind = c.detected_type;
  e.confidence = c.confidence;
  e.flags = 0;
  e.folder = 0;
  if (c.size_estimate) e.flags |= kHasSize;
  if (c.modified) e.flags |= kHasModified;
  if (c.is_deleted) e.flags |= kDeleted;
  if (!is_blank_path(c.original_path)) e.flags |= kHasPath;
  const std::string_view all(text);
  const std::string_view name = all.substr(e.text_offset, e.name_length);
  const std::optional<std::string_view> path =
      c.original_path ? std::optional<std::string_view>(all.substr(e.text_offset + e.name_length + 1, e.path_length))
                      : std::nullopt;
  if (detail::is_low_value_lowered(c.size_estimate, name, path)) e.flags |= kLowValue;
}

void IndexState::fill_entry(uint32_t pos, const RecoveryCandidate& c) {
  const size_t before = arena.size();
  fill_entry_into(entries[pos], arena, c);
  live_text += arena.size() - before;
}

void IndexState::fill_new(const CandidateList& candidates, size_t from) {
  const size_t count = candidates.size() - from;
  constexpr size_t kPerThread = 65'536;
  const size_t parts = parts_for(count, kPerThread);
  if (parts <= 1) {
    grow_by_eighth(arena, arena.size() + count * 96);
    for (size_t pos = from; pos < candidates.size(); ++pos) fill_entry(static_cast<uint32_t>(pos), candidates[pos]);
    return;
  }
  // Large batches (the first sync of a big job) are lowered in parallel slices, each into a
  // text of its own that is then appended with its offsets moved.
  std::vector<std::string> texts(parts);
  const auto slice = [&](size_t part) {
    const size_t a = from + count * part / parts;
    const size_t b = from + count * (part + 1) / parts;
    texts[part].reserve((b - a) * 48);
    platform::advise_huge_pages(texts[part].data(), texts[part].capacity());
    for (size_t pos = a; pos < b; ++pos) fill_entry_into(entries[pos], texts[part], candidates[pos]);
  };
  run_parts(executor, parts, slice);
  // One exact reservation: the arena is most of the index, and growing it by doubling (or
  // shrinking it afterwards) would copy it again. The slices are then copied in and their
  // offsets moved side by side.
  std::vector<size_t> bases(parts);
  size_t total = 0;
  for (size_t part = 0; part < parts; ++part) {
    bases[part] = arena.size() + total;
    total += texts[part].size();
  }
  grow_by_eighth(arena, arena.size() + total);
  arena.resize_and_overwrite(arena.size() + total, [&](char* data, size_t size) {
    run_parts(executor, parts, [&](size_t part) {
      const size_t a = from + count * part / parts;
      const size_t b = from + count * (part + 1) / parts;
      for (size_t pos = a; pos < b; ++pos) entries[pos].text_offset += bases[part];
      std::memcpy(data + bases[part], texts[part].data(), texts[part].size());
      std::string().swap(texts[part]);
    });
    return size;
  });
  live_text += total;
}

void IndexState::add_to_tree(uint32_t pos, const RecoveryCandidate& c) {
  uint32_t node = 0;
  const uint64_t size = entries[pos].size;
  for_each_folder(display_path(c), [&](std::string_view name) {
    auto& children = folders[node].children;
    auto it = children.find(name);
    uint32_t child;
    if (it == children.end()) {
      child = static_cast<uint32_t>(folders.size());
      children.emplace(std::string(name), child);
      FolderNode fresh;
      fresh.name = std::string(name);
      fresh.parent = node;
      folders.push_back(std::move(fresh));
    } else {
      child = it->second;
    }
    folders[child].count += 1;
    folders[child].bytes += size;
    node = child;
  });
  entries[pos].folder = node;
}

void IndexState::remove_from_tree(uint32_t pos) {
  const uint64_t size = entries[pos].size;
  for (uint32_t node = entries[pos].folder; node != 0; node = folders[node].parent) {
    folders[node].count -= 1;
    folders[node].bytes -= size;
  }
}

bool IndexState::less(CandidateSort sort, uint32_t a, uint32_t b) const {
  const IndexEntry& x = entries[a];
  const IndexEntry& y = entries[b];
  switch (sort) {
    case CandidateSort::Name: {
      const int c = name_key(x).compare(name_key(y));
      if (c != 0) return c < 0;
      break;
    }
    case CandidateSort::Path: {
      const int c = path_key(x).compare(path_key(y));
      if (c != 0) return c < 0;
      break;
    }
    case CandidateSort::Size:
      if (x.size != y.size) return x.size > y.size;
      break;
    case CandidateSort::Type:
      if (x.kind != y.kind) return x.kind < y.kind;
      break;
    case CandidateSort::Confidence:
      if (x.confidence != y.confidence) return x.confidence > y.confidence;
      break;
    case CandidateSort::Modified: {
      const bool dx = x.flags & kHasModified;
      const bool dy = y.flags & kHasModified;
      if (dx != dy) return dx;
      if (dx && x.modified != y.modified) return x.modified > y.modified;
      break;
    }
  }
  return a < b;
}

namespace {

// The numeric key of an order: ascending key order is the order's own.
uint64_t numeric_key(const IndexEntry& e, CandidateSort sort) {
  switch (sort) {
    case CandidateSort::Size:
      return ~e.size;
    case CandidateSort::Type:
      return static_cast<uint64_t>(e.kind);
    case CandidateSort::Confidence:
      return 3 - static_cast<uint64_t>(e.confidence);
    case CandidateSort::Modified:
      // Newest first (the caller puts the undated ones after all of these).
      return ~(static_cast<uint64_t>(e.modified) ^ (uint64_t{1} << 63));
    default:
      return 0;
  }
}

using KeyedPosition = std::pair<uint64_t, uint32_t>;

// A stable radix sort a byte at a time, digit(item, 0) the least significant of Digits bytes,
// skipping the bytes every item shares (a kind or a confidence differs only in its lowest
// byte, sizes and times in a few). Items that arrive in ascending position come out sorted
// by key, then position, as the comparison sorts would order them.
template <size_t Digits, typename Item, typename Digit>
void radix_sort(std::span<Item> items, Digit&& digit) {
  std::array<std::array<size_t, 256>, Digits> counts{};
  for (const auto& item : items) {
    for (size_t d = 0; d < Digits; ++d) ++counts[d][digit(item, d)];
  }
  std::vector<Item> buffer;
  std::span<Item> from = items;
  for (size_t d = 0; d < Digits; ++d) {
    auto& count = counts[d];
    if (count[digit(items.front(), d)] == items.size()) continue;
    if (buffer.empty()) buffer.resize(items.size());
    const std::span<Item> to = from.data() == items.data() ? std::span<Item>(buffer) : items;
    size_t sum = 0;
    for (auto& c : count) sum += std::exchange(c, sum);
    for (const auto& item : from) to[count[digit(item, d)]++] = item;
    from = to;
  }
  if (from.data() != items.data()) std::copy(from.begin(), from.end(), items.begin());
}

// Below this a comparison sort is the cheaper.
constexpr size_t kRadixMinimum = 1024;

void sort_keyed(std::vector<KeyedPosition>& keyed) {
  if (keyed.size() < kRadixMinimum) {
    std::sort(keyed.begin(), keyed.end());
    return;
  }
  radix_sort<8>(std::span<KeyedPosition>(keyed),
                [](const KeyedPosition& k, size_t d) { return static_cast<uint8_t>(k.first >> (8 * d)); });
}

struct TextItem {
  uint64_t chunk;  // eight key bytes from the current depth, big-endian, zero-padded
  uint32_t rest;   // bytes of the key from the depth when it ends within the chunk, else max
  uint32_t pos;
};

// Sorts by text key, eight bytes at a time: a run that agrees on its chunk and goes on is
// sorted again by the next chunk, so keys with long shared folders cost contiguous numeric
// sorts instead of scattered string comparisons. A key that ends first comes first.
void text_sort(const IndexState& st, CandidateSort sort, std::span<TextItem> items, size_t depth) {
  const size_t off = depth * 8;
  for (auto& item : items) {
    const IndexEntry& e = st.entries[item.pos];
    const std::string_view key = sort == CandidateSort::Name ? st.name_key(e) : st.path_key(e);
    item.chunk = key.size() > off ? key_prefix(key.substr(off)) : 0;
    item.rest = key.size() <= off + 8 ? static_cast<uint32_t>(key.size() - std::min(key.size(), off)) : UINT32_MAX;
  }
  if (items.size() < kRadixMinimum) {
    std::sort(items.begin(), items.end(), [](const TextItem& a, const TextItem& b) {
      if (a.chunk != b.chunk) return a.chunk < b.chunk;
      if (a.rest != b.rest) return a.rest < b.rest;
      return a.pos < b.pos;
    });
  } else {
    // Items reach every depth in ascending position (ties above were broken by it), so the
    // stable radix sort on (chunk, rest) keeps that tie order. rest is 0..8 or "goes on".
    radix_sort<9>(items, [](const TextItem& item, size_t d) {
      if (d == 0) return static_cast<uint8_t>(item.rest == UINT32_MAX ? 9 : item.rest);
      return static_cast<uint8_t>(item.chunk >> (8 * (d - 1)));
    });
  }
  for (size_t i = 0; i < items.size();) {
    size_t j = i + 1;
    while (j < items.size() && items[j].chunk == items[i].chunk && items[j].rest == items[i].rest) ++j;
    if (j - i > 1 && items[i].rest == UINT32_MAX) text_sort(st, sort, items.subspan(i, j - i), depth + 1);
    i = j;
  }
}


void sort_positions(const IndexState& st, CandidateSort sort, std::vector<uint32_t>& positions) {
  // Every caller passes ascending positions; the stable sorts below rely on it.
  if (!std::is_sorted(positions.begin(), positions.end())) std::sort(positions.begin(), positions.end());
  if (sort == CandidateSort::Name || sort == CandidateSort::Path) {
    std::vector<TextItem> items(positions.size());
    for (size_t i = 0; i < positions.size(); ++i) items[i].pos = positions[i];
    text_sort(st, sort, items, 0);
    for (size_t i = 0; i < items.size(); ++i) positions[i] = items[i].pos;
    return;
  }
  std::vector<KeyedPosition> keyed;
  std::vector<uint32_t> undated;
  keyed.reserve(positions.size());
  for (uint32_t p : positions) {
    if (sort == CandidateSort::Modified && !(st.entries[p].flags & kHasModified)) {
      undated.push_back(p);
    } else {
      keyed.emplace_back(numeric_key(st.entries[p], sort), p);
    }
  }
  sort_keyed(keyed);
  for (size_t i = 0; i < keyed.size(); ++i) positions[i] = keyed[i].second;
  std::copy(undated.begin(), undated.end(), positions.begin() + static_cast<ptrdiff_t>(keyed.size()));
}

}  // namespace

void IndexState::apply(const CandidateList& candidates, const std::vector<uint32_t>& changed,
                       size_t old_size) {
  const bool tree = !folders.empty();
  for (uint32_t pos : changed) {
    if (tree) remove_from_tree(pos);
    live_text -= size_t{entries[pos].name_length} + 1 + entries[pos].path_length;
    fill_entry(pos, candidates[pos]);
    if (tree) add_to_tree(pos, candidates[pos]);
  }
  grow_by_eighth(entries, candidates.size());
  entries.resize(candidates.size());
  fill_new(candidates, old_size);
  if (tree) {
    for (size_t pos = old_size; pos < candidates.size(); ++pos) add_to_tree(static_cast<uint32_t>(pos), candidates[pos]);
  }

  std::vector<uint32_t> touched = changed;
  for (size_t pos = old_size; pos < candidates.size(); ++pos) touched.push_back(static_cast<uint32_t>(pos));
  // A kept filter whose changed positions grew past an eighth of the set is cheaper tested
  // afresh when next asked for.
  std::erase_if(match_caches, [&](MatchCache& cache) {
    cache.touched.insert(cache.touched.end(), touched.begin(), touched.end());
    return cache.touched.size() > entries.size() / 8 + 1024;
  });
  for (PositionSet* set : {&extras, &damaged}) {
    if (!set->source) continue;
    set->member.resize(candidates.size());
    for (uint32_t pos : touched) set->member[pos] = set->source->contains(std::string(candidates.candidate_id(pos)));
  }

  // Orders catch up when they are next read: a tree level or a listing in another order
  // does not pay for them.
  for (size_t s = 0; s < orders.size(); ++s) {
    if (!orders[s]) continue;
    pending_changed[s].insert(pending_changed[s].end(), changed.begin(), changed.end());
    for (size_t pos = old_size; pos < candidates.size(); ++pos) pending_new[s].push_back(static_cast<uint32_t>(pos));
  }

  // Replaced entries leave their old text behind; rewrite the arena once that waste is large.
  if (arena.size() > 2 * live_text + (1u << 20)) {
    std::string compact;
    compact.reserve(live_text);
    for (auto& e : entries) {
      const std::string_view t = text(e);
      e.text_offset = compact.size();
      compact += t;
    }
    arena = std::move(compact);
  }
}

void IndexState::sync(const CandidateSetView& view, std::optional<CandidateSort> first) {
  const size_t old_size = entries.size();
  if (valid && version == view.version && view.candidates.size() == old_size) return;
  finish_background();
  const bool incremental = valid && view.candidates.size() >= old_size && view.replaced &&
                           view.replaced->size() >= replayed;
  std::vector<uint32_t> changed;
  if (incremental) {
    for (uint32_t pos : view.replaced->subspan(replayed)) {
      if (pos < old_size) changed.push_back(pos);
    }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    apply(view.candidates, changed, old_size);
  } else {
    // A fresh start builds every sort order, so that later pages of any order only pay for
    // what the scan added since; only the order asked for is waited for.
    reset();
    apply(view.candidates, changed, 0);
    // The guess of a small batch may have been generous; a large one was reserved exactly.
    if (arena.capacity() > arena.size() + arena.size() / 8) arena.shrink_to_fit();
    build_all_orders(first);
  }
  replayed = view.replaced ? view.replaced->size() : 0;
  version = view.version;
  valid = true;
}

void IndexState::build_all_orders(std::optional<CandidateSort> first) {
  for (size_t s = 0; s < kCandidateSortCount; ++s) {
    orders[s].reset();
    pending_changed[s].clear();
    pending_new[s].clear();
  }
  // The other orders are sorted one after another on a thread of their own: side by side,
  // their working buffers (two keyed copies of the positions each) would be most of the
  // index's peak memory.
  std::array<size_t, kCandidateSortCount> rest{};
  size_t rest_count = 0;
  for (size_t s = 0; s < kCandidateSortCount; ++s) {
    if (!first || s != static_cast<size_t>(*first)) rest[rest_count++] = s;
  }
  const auto build_rest = [this, rest, rest_count] {
    for (size_t i = 0; i < rest_count; ++i) {
      auto& built = background_built_[rest[i]];
      // Room for an eighth more: the scan's later arrivals merge in place without a new buffer.
      built.reserve(entries.size() + entries.size() / 8);
      built.resize(entries.size());
      for (size_t k = 0; k < built.size(); ++k) built[k] = static_cast<uint32_t>(k);
      sort_positions(*this, static_cast<CandidateSort>(rest[i]), built);
    }
  };
  // The order asked for is sorted before the others start: its working buffers and theirs
  // are then never held at the same time.
  if (first) (void)order(*first);
  for (size_t i = 0; i < rest_count; ++i) background_mask_ |= 1u << rest[i];
  try {
    background_.run([this, build_rest]() -> Status {
      executor.compute(build_rest);
      return {};
    });
    background_running_ = true;
  } catch (...) {
    build_rest();  // no task to be had: built here, and taken in below
  }
  if (!background_running_) finish_background();
}

void IndexState::finish_background() {
  if (background_mask_ == 0) return;
  if (background_running_) {
    (void)background_.wait();  // the task answers no error
    background_running_ = false;
  }
  for (size_t s = 0; s < kCandidateSortCount; ++s) {
    if (!(background_mask_ & (1u << s))) continue;
    orders[s] = std::move(background_built_[s]);
    background_built_[s] = {};
  }
  background_mask_ = 0;
}

const std::vector<uint32_t>& IndexState::order(CandidateSort sort) {
  const auto s = static_cast<size_t>(sort);
  if (background_mask_ & (1u << s)) finish_background();
  auto& slot = orders[s];
  if (!slot) {
    std::vector<uint32_t> positions;
    positions.reserve(entries.size() + entries.size() / 8);
    positions.resize(entries.size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<uint32_t>(i);
    sort_positions(*this, sort, positions);
    slot = std::move(positions);
    pending_changed[s].clear();
    pending_new[s].clear();
    return *slot;
  }
  if (pending_changed[s].empty() && pending_new[s].empty()) return *slot;
  auto& order = *slot;
  auto& changed = pending_changed[s];
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  if (!changed.empty()) {
    // Entries replaced in place leave the order and come back under their new keys. The marks
    // live in a buffer kept between calls and are cleared again after use.
    if (drop_marks_.size() < entries.size()) drop_marks_.resize(entries.size(), 0);
    for (uint32_t pos : changed) drop_marks_[pos] = 1;
    std::erase_if(order, [&](uint32_t pos) { return drop_marks_[pos] != 0; });
    for (uint32_t pos : changed) drop_marks_[pos] = 0;
  }
  std::vector<uint32_t> batch = std::move(changed);
  batch.insert(batch.end(), pending_new[s].begin(), pending_new[s].end());
  std::sort(batch.begin(), batch.end());
  batch.erase(std::unique(batch.begin(), batch.end()), batch.end());
  pending_changed[s].clear();
  pending_new[s].clear();
  sort_positions(*this, sort, batch);
  const auto by_key = [&](uint32_t a, uint32_t b) { return less(sort, a, b); };
  if (batch.size() * 16 > order.size()) {
    std::vector<uint32_t> merged;
    merged.reserve(order.size() + batch.size());
    std::merge(order.begin(), order.end(), batch.begin(), batch.end(), std::back_inserter(merged), by_key);
    order = std::move(merged);
    return order;
  }
  // A few sorted arrivals go into a long order, in place and from the back: find each place by
  // binary search and move the run after it up, so the cost is k log n comparisons plus moving
  // the tail of the order once, with no second buffer.
  size_t kept = order.size();
  grow_by_eighth(order, kept + batch.size());
  order.resize(kept + batch.size());
  size_t end = order.size();
  for (size_t j = batch.size(); j > 0; --j) {
    const uint32_t pos = batch[j - 1];
    const auto at = static_cast<size_t>(
        std::upper_bound(order.begin(), order.begin() + static_cast<ptrdiff_t>(kept), pos, by_key) - order.begin());
    std::move_backward(order.begin() + static_cast<ptrdiff_t>(at), order.begin() + static_cast<ptrdiff_t>(kept),
                       order.begin() + static_cast<ptrdiff_t>(end));
    end -= kept - at;
    kept = at;
    order[--end] = pos;
  }
  return order;
}

const std::vector<uint8_t>& IndexState::membership(PositionSet& set,
                                                   const std::shared_ptr<const CandidateIdSet>& source,
                                                   const CandidateList& candidates) {
  if (set.source != source) {
    set.source = source;
    set.member.assign(candidates.size(), 0);
    if (source && !source->empty()) {
      for (size_t i = 0; i < candidates.size(); ++i) set.member[i] = source->contains(std::string(candidates.candidate_id(i)));
    }
  }
  return set.member;
}

void IndexState::ensure_tree(const CandidateList& candidates) {
  if (!folders.empty()) return;
  folders.emplace_back();
  for (size_t pos = 0; pos < candidates.size(); ++pos) add_to_tree(static_cast<uint32_t>(pos), candidates[pos]);
}

std::optional<uint32_t> IndexState::find_folder(std::string_view normalized) const {
  uint32_t node = 0;
  if (normalized == "/") return node;
  // "/a//b/" names the folders a, "" and b in turn.
  std::string_view rest = normalized.substr(1, normalized.size() - 2);
  while (true) {
    const size_t slash = rest.find('/');
    const auto& children = folders[node].children;
    const auto it = children.find(rest.substr(0, slash));
    if (it == children.end()) return std::nullopt;
    node = it->second;
    if (slash == std::string_view::npos) return node;
    rest.remove_prefix(slash + 1);
  }
}

uint64_t IndexState::memory_bytes() const {
  uint64_t total = entries.capacity() * sizeof(IndexEntry) + arena.capacity();
  for (const auto& o : orders) {
    if (o) total += o->capacity() * sizeof(uint32_t);
  }
  for (const auto& f : folders) {
    // A node, its name and one map entry (a tree node with its key) in its parent.
    total += sizeof(FolderNode) + f.name.capacity() + 2 * f.name.size() + 64;
  }
  total += extras.member.capacity() + damaged.member.capacity() + drop_marks_.capacity();
  for (const auto& cache : match_caches) total += cache.match.capacity() + cache.touched.capacity() * sizeof(uint32_t);
  return total;
}

std::vector<uint8_t> match_all(IndexState& st, const CandidateSetView& view, const FilterSets& sets,
                               const detail::PreparedFilter& prepared, uint64_t* total) {
  const Matcher matches(st, view, sets, prepared);
  const size_t n = st.entries.size();
  std::vector<uint8_t> match;
  match.reserve(n + n / 8);  // later arrivals are marked without a new buffer
  match.resize(n, 0);
  // The test only reads the indexes, so a large set is tested in slices side by side.
  const size_t parts = parts_for(n, 131'072);
  std::vector<uint64_t> counts(parts, 0);
  run_parts(st.executor, parts, [&](size_t part) {
    uint64_t count = 0;
    for (size_t pos = n * part / parts; pos < n * (part + 1) / parts; ++pos) {
      if (!matches(static_cast<uint32_t>(pos))) continue;
      match[pos] = 1;
      ++count;
    }
    counts[part] = count;
  });
  *total = 0;
  for (uint64_t c : counts) *total += c;
  return match;
}

}  // namespace vl::app::results
