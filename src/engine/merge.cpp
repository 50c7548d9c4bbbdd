#include "engine/merge.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <string_view>
#include <utility>

#include <unicode/ustring.h>

#include "domain/kind_lookup.h"
#include "domain/text.h"

namespace vl::engine {

namespace {

uint64_t seeded_text_hash(std::string_view text) {
  return fnv1a64(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                 kFnv1a64Offset ^ process_hash_seed());
}

// Full Unicode default lower-casing; bytes that are not UTF-8 are lowered as ASCII only.
std::string lower_name(std::string_view name) {
  // The ASCII result doubles as the answer whenever a later conversion step fails.
  std::string ascii(name);
  std::transform(ascii.begin(), ascii.end(), ascii.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (std::all_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x80; })) return ascii;
  // Keeps the later lengths, including the tripled buffer sizes, within the int32_t that ICU
  // takes.
  if (name.size() > 0x1000000) return ascii;
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // Sizing call: without a buffer, ICU reports the needed units and sets U_BUFFER_OVERFLOW_ERROR,
  // which is the expected outcome here. The status must be reset before the next call, because ICU
  // functions do nothing when entered with a failure status.
  u_strFromUTF8(nullptr, 0, &units, name.data(), static_cast<int32_t>(name.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return ascii;
  std::u16string wide(static_cast<size_t>(units), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), units, nullptr, name.data(), static_cast<int32_t>(name.size()), &status);
  if (U_FAILURE(status)) return ascii;
  // Lower-casing can lengthen a text, so the buffer is larger than the input.
  std::u16string lowered(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(), units, "", &status);
  if (U_FAILURE(status)) return ascii;
  // One UTF-16 unit needs at most 3 bytes of UTF-8; a surrogate pair takes 4 bytes for its 2
  // units.
  std::string out(static_cast<size_t>(n) * 3 + 1, '\0');
  int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &bytes, lowered.data(), n, &status);
  if (U_FAILURE(status)) return ascii;
  out.resize(static_cast<size_t>(bytes));
  return out;
}

// Moves texts out of from, so the caller must not read them afterwards. Repeats inside from are
// dropped too, because into grows during the loop.
void append_unique(std::vector<std::string>& into, std::vector<std::string>& from) {
  for (auto& text : from) {
    if (std::find(into.begin(), into.end(), text) == into.end()) into.push_back(std::move(text));
  }
}

template <typename T>
void fill_absent(std::optional<T>& base, std::optional<T>& other) {
  if (!base && other) base = std::move(other);
}

}  // namespace

size_t MergeTextKeyHash::operator()(const std::pair<std::string, uint64_t>& key) const {
  return SeededHash{}(seeded_text_hash(key.first) ^ (key.second * 0x9e3779b97f4a7c15ULL));
}

namespace {
// The index keeps 32 bits of an id's hash in its slot: they place the slot and tell almost all
// ids of one probe run apart without reading their text, and the table grows from them alone.
uint32_t id_tag(std::string_view id) { return static_cast<uint32_t>(SeededHash{}(seeded_text_hash(id)) >> 32); }
}  // namespace

// Needs a table size that is a power of two and not 1, which grow provides by starting at 64 and
// doubling. With 64 slots, bits is 6 and the shift by 58 leaves a slot from 0 to 63.
size_t CandidateIdIndex::home(uint32_t tag) const {
  // The top bits of the tag times 2^64 / phi: every bit of the tag moves the slot.
  const int bits = std::countr_zero(slots_.size());
  return static_cast<size_t>((uint64_t{tag} * 0x9e3779b97f4a7c15ULL) >> (64 - bits));
}

std::string_view CandidateIdIndex::key_text(uint32_t key) const {
  // A text position packs the chunk number into the upper 32 bits and the offset in that chunk
  // into the lower 32.
  const uint64_t at = keys_[key].text;
  const std::string& chunk = text_[static_cast<size_t>(at >> 32)];
  const size_t begin = static_cast<size_t>(at & 0xFFFF'FFFFu);
  size_t end = chunk.size();
  // No length is stored: an id ends where the next key of the same chunk begins, or at the chunk's
  // end. With keys at offsets 0 and 5, the first id is bytes 0 to 4. This holds only while keys
  // and texts are appended in the same order.
  if (key + 1 < keys_.size() && keys_[key + 1].text >> 32 == at >> 32)
    end = static_cast<size_t>(keys_[key + 1].text & 0xFFFF'FFFFu);
  return std::string_view(chunk).substr(begin, end - begin);
}

void CandidateIdIndex::add_key(std::string_view id, size_t index) {
  // Opens a new chunk instead of letting a full one reallocate, so stored text is not copied as
  // the index grows. An id longer than kChunkBytes gets a chunk reserved to its own length.
  if (text_.empty() || text_.back().capacity() - text_.back().size() < id.size()) {
    text_.emplace_back().reserve(std::max(kChunkBytes, id.size()));
  }
  std::string& chunk = text_.back();
  keys_.push_back(Key{(uint64_t{text_.size() - 1} << 32) | chunk.size(), index});
  chunk.append(id);
}

// Linear probing that returns either the id's slot or the empty slot where it belongs. The table
// must not be empty, and the load limit kept by the inserting methods leaves empty slots, so the
// loop ends. Emptying a used slot would cut off ids placed beyond it.
size_t CandidateIdIndex::locate(std::string_view id, uint32_t tag) const {
  const size_t mask = slots_.size() - 1;
  for (size_t at = home(tag);; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.key == kNoKey || (slot.tag == tag && key_text(slot.key) == id)) return at;
  }
}

std::optional<size_t> CandidateIdIndex::find(std::string_view id) const {
  if (slots_.empty()) return std::nullopt;
  const Slot& slot = slots_[locate(id, id_tag(id))];
  if (slot.key == kNoKey) return std::nullopt;
  return keys_[slot.key].index;
}

// Places each slot again from its stored tag alone; the ids are already distinct, so no text is
// compared. Keys and their numbers stay as they are, but a Probe taken earlier no longer names the
// right slot.
void CandidateIdIndex::grow() {
  const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<size_t>(64, slots_.size() * 2)));
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.key == kNoKey) continue;
    size_t at = home(slot.tag);
    while (slots_[at].key != kNoKey) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

CandidateIdIndex::Probe CandidateIdIndex::probe_for_insert(std::string_view id) {
  // Keeps the table at most 70% full, and grows before the look-up so that the returned slot is
  // still right at insertion. With 64 slots the 45th id triggers growth, since 450 > 448; an
  // unused table grows here to its first 64.
  if ((keys_.size() + 1) * 10 > slots_.size() * 7) grow();
  const uint32_t tag = id_tag(id);
  return Probe{locate(id, tag), tag};
}

std::optional<size_t> CandidateIdIndex::found(const Probe& probe) const {
  const Slot& slot = slots_[probe.slot];
  if (slot.key == kNoKey) return std::nullopt;
  return keys_[slot.key].index;
}

void CandidateIdIndex::insert(const Probe& probe, std::string_view id, size_t index) {
  // The new key's number is the current key count, so it must be taken before add_key appends. The
  // probe must have ended on an empty slot, with no other insertion since.
  slots_[probe.slot] = Slot{probe.tag, static_cast<uint32_t>(keys_.size())};
  add_key(id, index);
}

void CandidateIdIndex::prefetch(std::string_view id) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[home(id_tag(id))]);
}

// Unlike insert, this accepts a known id and redirects it to the new index. Several ids may lead
// to the same entry.
void CandidateIdIndex::assign(std::string_view id, size_t index) {
  if ((keys_.size() + 1) * 10 > slots_.size() * 7) grow();
  const uint32_t tag = id_tag(id);
  Slot& slot = slots_[locate(id, tag)];
  if (slot.key == kNoKey) {
    // More ids than a 32-bit key counts would need terabytes of candidates in memory.
    slot = Slot{tag, static_cast<uint32_t>(keys_.size())};
    add_key(id, index);
    return;
  }
  keys_[slot.key].index = index;
}

int discovery_rank(DiscoveryMethod method) {
  switch (method) {
    case DiscoveryMethod::FilesystemMetadata:
      return 3;
    case DiscoveryMethod::EngineAdapter:
      return 2;
    case DiscoveryMethod::SignatureCarving:
      return 1;
  }
  return 0;
}

std::optional<std::string_view> reallocation_word(const RecoveryCandidate& candidate) {
  for (const auto* list : {&candidate.warnings, &candidate.confidence_reasons}) {
    for (const std::string& w : *list) {
      if (w == "clusters_reallocated" || w == "blocks_reallocated") return w;
    }
  }
  return std::nullopt;
}

// The key is the offset of the first extent that holds real data. A sparse extent followed by one
// of 100 bytes at 8192 gives 8192; inline data gives no key, whatever the extents say.
std::optional<uint64_t> candidate_location_key(const RecoveryCandidate& candidate) {
  if (candidate.inline_data) return std::nullopt;
  for (const auto& e : candidate.source_extents) {
    if (!e.sparse && e.length > 0) return e.source_offset;
  }
  return std::nullopt;
}

void merge_candidate_evidence(RecoveryCandidate& existing, RecoveryCandidate incoming) {
  const bool incoming_is_base = discovery_rank(incoming.discovery_method) > discovery_rank(existing.discovery_method);
  RecoveryCandidate base = incoming_is_base ? std::move(incoming) : std::move(existing);
  RecoveryCandidate other = incoming_is_base ? std::move(existing) : std::move(incoming);

  if (base.detected_type != other.detected_type && other.detected_type != FileKind::Unknown) {
    if (base.detected_type == FileKind::Unknown) {
      base.detected_type = other.detected_type;
    } else {
      base.warnings.push_back("type_conflict:" + kind_to_json(other.detected_type));
    }
  }
  fill_absent(base.original_name, other.original_name);
  fill_absent(base.original_path, other.original_path);
  fill_absent(base.modified, other.modified);
  fill_absent(base.created, other.created);
  fill_absent(base.head_hash, other.head_hash);
  fill_absent(base.staged_path, other.staged_path);
  if (base.source_extents.empty() && !base.inline_data) {
    base.source_extents = std::move(other.source_extents);
    base.inline_data = std::move(other.inline_data);
  }
  if (!base.size_estimate) {
    base.size_estimate = other.size_estimate;
  } else if (other.size_estimate && *other.size_estimate != *base.size_estimate) {
    base.warnings.push_back("size_conflict:" + std::to_string(*other.size_estimate));
  }
  // A driver that found the file's clusters taken by another file has capped its confidence;
  // another finder's hit at the same place is a hit on that other file and lifts nothing.
  if (!reallocation_word(base)) base.confidence = std::max(base.confidence, other.confidence);
  if (base.discovery_method != other.discovery_method) {
    base.confidence_reasons.push_back("confirmed_by_" + other.engine_id);
  }
  append_unique(base.confidence_reasons, other.confidence_reasons);
  append_unique(base.warnings, other.warnings);
  for (auto& s : other.sources) {
    const bool present = std::any_of(base.sources.begin(), base.sources.end(), [&](const CandidateSource& b) {
      return b.engine_id == s.engine_id && b.native_ref == s.native_ref;
    });
    if (!present) base.sources.push_back(std::move(s));
  }
  base.preview_available = base.preview_available || other.preview_available;
  // A file system's own word on whether a file is deleted outweighs a finder that cannot
  // know (a carved or adapter hit is marked deleted by default).
  const bool other_decides = base.discovery_method != DiscoveryMethod::FilesystemMetadata ||
                             other.discovery_method == DiscoveryMethod::FilesystemMetadata;
  base.is_deleted = base.is_deleted || (other_decides && other.is_deleted);
  existing = std::move(base);
}

namespace {

void enter_keys(MergedCandidates& set, size_t index) {
  const RecoveryCandidate c = set.candidates[index];
  // try_emplace leaves a key with the first entry that claimed it; later entries with an equal key
  // do not displace it.
  if (auto key = candidate_location_key(c)) set.by_offset.try_emplace(*key, index);
  if (c.head_hash && c.size_estimate) set.by_head_hash.try_emplace({*c.head_hash, *c.size_estimate}, index);
  if (c.original_name && c.size_estimate) {
    set.by_name.try_emplace({lower_name(*c.original_name), *c.size_estimate}, index);
  }
}

// Enters the keys still held back, in arrival order, as they were on arrival: nothing has
// changed a held-back entry (a merge into one brings the keys up to date first).
void enter_held_keys(MergedCandidates& set) {
  for (; set.keyed < set.candidates.size(); ++set.keyed) enter_keys(set, set.keyed);
}

// Whether the keys may stay held back with this candidate arriving: every entry, and it,
// from one engine by one method, so that no key lookup could find a partner.
bool keys_may_wait(const MergedCandidates& set, const RecoveryCandidate& candidate) {
  // Once any entry has its keys entered, holding back is over for this set, because keyed only
  // rises.
  if (set.keyed != 0) return false;
  if (set.candidates.empty()) return true;
  return set.first_engine_id == candidate.engine_id && set.first_method == candidate.discovery_method;
}

// Merges incoming into the stored entry at index and stores the result in its place.
void merge_into_entry(MergedCandidates& set, size_t index, RecoveryCandidate incoming) {
  // Works on a copy, so the merged entry takes effect only when set stores it back.
  RecoveryCandidate existing = set.candidates[index];
  merge_candidate_evidence(existing, std::move(incoming));
  // The incoming record may have become the base of entry 0, so the remembered engine and method
  // follow it.
  if (index == 0) {
    set.first_engine_id = existing.engine_id;
    set.first_method = existing.discovery_method;
  }
  set.candidates.set(index, existing);
}

}  // namespace

void index_candidate(MergedCandidates& set, size_t index) {
  // A merge may have given an already keyed entry a name, size, hash or location it lacked.
  // Entering it again adds those keys, while its earlier keys remain and still lead to it. A newly
  // appended entry is keyed by the next call instead.
  if (index < set.keyed) enter_keys(set, index);
  enter_held_keys(set);
  set.by_id.assign(set.candidates.candidate_id(index), index);
}

namespace {

// The carver names a carved file's embedded thumbnail after the file.
constexpr std::string_view kThumbnailSuffix = ":thumb";

// Whether the candidate, which nothing in the set takes, is a copy of an existing file.
bool is_live_copy(LiveCopyFilter* filter, const RecoveryCandidate& candidate) {
  // Candidates from file system metadata are never dropped, even when they start at a live
  // location.
  if (!filter || !filter->live || candidate.discovery_method == DiscoveryMethod::FilesystemMetadata) return false;
  const auto key = candidate_location_key(candidate);
  if (key && filter->live->contains(*key)) {
    filter->dropped_id = candidate.candidate_id;
    return true;
  }
  // Only the last dropped id is remembered, so a thumbnail must arrive before another file is
  // dropped. After dropping "a1", "a1:thumb" is dropped as well, but "a1x:thumb" is not, because
  // the length must fit exactly.
  const std::string_view id = candidate.candidate_id;
  return !filter->dropped_id.empty() && id.size() == filter->dropped_id.size() + kThumbnailSuffix.size() &&
         id.starts_with(filter->dropped_id) && id.ends_with(kThumbnailSuffix);
}

MergeOutcome merge_filtered(MergedCandidates& set, const RecoveryCandidate& candidate, LiveCopyFilter* filter) {
  // Every entry so far from this candidate's engine and method (the common case): one look-up
  // of the id, and a new entry goes where the look-up ended.
  if (keys_may_wait(set, candidate)) {
    // The probe stays usable until insert below, since nothing in between changes the id index.
    const auto probe = set.by_id.probe_for_insert(candidate.candidate_id);
    if (const auto known = set.by_id.found(probe)) {
      enter_held_keys(set);
      merge_into_entry(set, *known, candidate);
      return MergeOutcome{true, *known};
    }
    // The filter is asked only after the id look-up failed, so a known id is merged even at a live
    // location. The index 0 returned here names no entry.
    if (is_live_copy(filter, candidate)) return MergeOutcome{false, 0, true};
    if (set.candidates.empty()) {
      set.first_engine_id = candidate.engine_id;
      set.first_method = candidate.discovery_method;
    }
    set.candidates.push_back(candidate);
    const size_t index = set.candidates.size() - 1;
    set.by_id.insert(probe, candidate.candidate_id, index);
    return MergeOutcome{false, index};
  }
  if (auto known = set.by_id.find(candidate.candidate_id)) {
    enter_held_keys(set);
    merge_into_entry(set, *known, candidate);
    return MergeOutcome{true, *known};
  }
  enter_held_keys(set);
  std::optional<size_t> target;
  if (auto key = candidate_location_key(candidate)) {
    if (auto it = set.by_offset.find(*key); it != set.by_offset.end()) {
      const RecoveryCandidate e = set.candidates[it->second];
      // A shared offset joins two finds when engine or method differs; the hash and name matches
      // below require a different engine. The same engine and method finding one offset twice
      // under new ids does not match here.
      if (e.engine_id != candidate.engine_id || e.discovery_method != candidate.discovery_method) target = it->second;
    }
  }
  if (!target && candidate.head_hash && candidate.size_estimate) {
    if (auto it = set.by_head_hash.find({*candidate.head_hash, *candidate.size_estimate}); it != set.by_head_hash.end()) {
      if (set.candidates[it->second].engine_id != candidate.engine_id) target = it->second;
    }
  }
  // Name and size are compared only for a candidate that has neither inline data nor extents, and
  // only after the stronger matches failed.
  if (!target && !candidate.inline_data && candidate.source_extents.empty() && candidate.original_name &&
      candidate.size_estimate) {
    if (auto it = set.by_name.find({lower_name(*candidate.original_name), *candidate.size_estimate});
        it != set.by_name.end()) {
      if (set.candidates[it->second].engine_id != candidate.engine_id) target = it->second;
    }
  }
  if (target) {
    merge_into_entry(set, *target, candidate);
    // The incoming id becomes a further name for the entry, so a repeat of it is found by the id
    // look-up.
    set.by_id.assign(candidate.candidate_id, *target);
    index_candidate(set, *target);
    return MergeOutcome{true, *target};
  }
  if (is_live_copy(filter, candidate)) return MergeOutcome{false, 0, true};
  set.candidates.push_back(candidate);
  const size_t index = set.candidates.size() - 1;
  index_candidate(set, index);
  return MergeOutcome{false, index};
}

}  // namespace

void prefetch_merge(const MergedCandidates& set, std::string_view candidate_id) { set.by_id.prefetch(candidate_id); }

MergeOutcome merge_engine_candidates(MergedCandidates& set, const RecoveryCandidate& candidate) {
  return merge_filtered(set, candidate, nullptr);
}

// The filter carries the last dropped id from call to call, so one filter object should serve a
// whole run of candidates in arrival order.
MergeOutcome merge_engine_candidates(MergedCandidates& set, const RecoveryCandidate& candidate,
                                     LiveCopyFilter& filter) {
  return merge_filtered(set, candidate, &filter);
}

}  // namespace vl::engine
