#include "app/results/index_state.h"

#include <algorithm>
#include <cstring>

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
  if (!folders.empty()) {
    folders.clear();
    folders.emplace_back();
  }
  extras = {};
  damaged = {};
}

void IndexState::fill_entry(uint32_t pos, const RecoveryCandidate& c) {
  IndexEntry& e = entries[pos];
  size_t name_length = 0;
  const std::string text = detail::lowered_text(c, &name_length);
  e.text_offset = arena.size();
  e.name_length = static_cast<uint32_t>(name_length);
  e.path_length = static_cast<uint32_t>(text.size() - name_length - 1);
  arena += text;
  live_text += text.size();
  e.size = c.size_estimate.value_or(0);
  e.modified = c.modified.value_or(0);
  e.kind = c.detected_type;
  e.confidence = c.confidence;
  e.flags = 0;
  if (c.size_estimate) e.flags |= kHasSize;
  if (c.modified) e.flags |= kHasModified;
  if (c.is_deleted) e.flags |= kDeleted;
  if (!is_blank_path(c.original_path)) e.flags |= kHasPath;
  const std::optional<std::string_view> path =
      c.original_path ? std::optional<std::string_view>(path_key(e)) : std::nullopt;
  if (detail::is_low_value_lowered(c.size_estimate, name_key(e), path)) e.flags |= kLowValue;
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

void sort_positions(const IndexState& st, CandidateSort sort, std::vector<uint32_t>& positions) {
  if (sort != CandidateSort::Name && sort != CandidateSort::Path) {
    std::sort(positions.begin(), positions.end(), [&](uint32_t a, uint32_t b) { return st.less(sort, a, b); });
    return;
  }
  // Text keys: compare eight-byte prefixes as numbers first, the texts only on a tie.
  std::vector<std::pair<uint64_t, uint32_t>> keyed;
  keyed.reserve(positions.size());
  for (uint32_t p : positions) {
    const IndexEntry& e = st.entries[p];
    keyed.emplace_back(key_prefix(sort == CandidateSort::Name ? st.name_key(e) : st.path_key(e)), p);
  }
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return st.less(sort, a.second, b.second);
  });
  for (size_t i = 0; i < keyed.size(); ++i) positions[i] = keyed[i].second;
}

}  // namespace

void IndexState::apply(std::span<const RecoveryCandidate> candidates, const std::vector<uint32_t>& changed,
                       size_t old_size) {
  const bool tree = !folders.empty();
  for (uint32_t pos : changed) {
    if (tree) remove_from_tree(pos);
    live_text -= size_t{entries[pos].name_length} + 1 + entries[pos].path_length;
    fill_entry(pos, candidates[pos]);
    if (tree) add_to_tree(pos, candidates[pos]);
  }
  entries.resize(candidates.size());
  for (size_t pos = old_size; pos < candidates.size(); ++pos) {
    fill_entry(static_cast<uint32_t>(pos), candidates[pos]);
    if (tree) add_to_tree(static_cast<uint32_t>(pos), candidates[pos]);
  }

  std::vector<uint32_t> touched = changed;
  for (size_t pos = old_size; pos < candidates.size(); ++pos) touched.push_back(static_cast<uint32_t>(pos));
  for (PositionSet* set : {&extras, &damaged}) {
    if (!set->source) continue;
    set->member.resize(candidates.size());
    for (uint32_t pos : touched) set->member[pos] = set->source->contains(candidates[pos].candidate_id);
  }

  for (size_t s = 0; s < orders.size(); ++s) {
    if (!orders[s] || touched.empty()) continue;
    auto& order = *orders[s];
    if (!changed.empty()) {
      std::vector<uint8_t> drop(candidates.size(), 0);
      for (uint32_t pos : changed) drop[pos] = 1;
      std::erase_if(order, [&](uint32_t pos) { return drop[pos] != 0; });
    }
    std::vector<uint32_t> batch = touched;
    const auto sort = static_cast<CandidateSort>(s);
    sort_positions(*this, sort, batch);
    std::vector<uint32_t> merged;
    merged.reserve(order.size() + batch.size());
    std::merge(order.begin(), order.end(), batch.begin(), batch.end(), std::back_inserter(merged),
               [&](uint32_t a, uint32_t b) { return less(sort, a, b); });
    order = std::move(merged);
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

void IndexState::sync(const CandidateSetView& view) {
  const size_t old_size = entries.size();
  if (valid && version == view.version && view.candidates.size() == old_size) return;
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
    reset();
    apply(view.candidates, changed, 0);
  }
  replayed = view.replaced ? view.replaced->size() : 0;
  version = view.version;
  valid = true;
}

const std::vector<uint32_t>& IndexState::order(CandidateSort sort) {
  auto& slot = orders[static_cast<size_t>(sort)];
  if (!slot) {
    std::vector<uint32_t> positions(entries.size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<uint32_t>(i);
    sort_positions(*this, sort, positions);
    slot = std::move(positions);
  }
  return *slot;
}

const std::vector<uint8_t>& IndexState::membership(PositionSet& set,
                                                   const std::shared_ptr<const CandidateIdSet>& source,
                                                   std::span<const RecoveryCandidate> candidates) {
  if (set.source != source) {
    set.source = source;
    set.member.assign(candidates.size(), 0);
    if (source && !source->empty()) {
      for (size_t i = 0; i < candidates.size(); ++i) set.member[i] = source->contains(candidates[i].candidate_id);
    }
  }
  return set.member;
}

void IndexState::ensure_tree(std::span<const RecoveryCandidate> candidates) {
  if (!folders.empty()) return;
  folders.emplace_back();
  for (size_t pos = 0; pos < candidates.size(); ++pos) add_to_tree(static_cast<uint32_t>(pos), candidates[pos]);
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
  total += extras.member.capacity() + damaged.member.capacity();
  return total;
}

}  // namespace vl::app::results
