/*
 * Packs candidates into byte records in large blocks and unpacks them on request. push_back and
 * set both go through append_candidate: body_bound gives the worst-case size, room_for finds the
 * space, encode writes the body and interns shared texts, and keep_written makes it a record.
 * Reading goes the other way, from records_ through record to decode, which must take fields in
 * exactly the order encode wrote them. A replaced record stays behind as dead bytes until compact
 * copies the live ones out. Dictionary ids are baked into the records, so an id must keep its text
 * for as long as a record uses it.
 */
#include "domain/candidate_store.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace vl {
namespace {

// Records go into blocks of this size; a larger record gets a block of its own.
constexpr size_t kBlockBytes = size_t{1} << 20;

// Which optional parts a record holds.
enum : uint32_t {
  // encode writes the flags as a varint, so a record whose highest bit is below 1 << 7 spends one
  // byte on them, below 1 << 14 two, and one with kWarnings or kPartition three.
  kPath = 1u << 0,
  kName = 1u << 1,
  kNameIsLeaf = 1u << 2,  // the name is the path's last segment and is not stored again
  kSize = 1u << 3,
  kInline = 1u << 4,
  kStaged = 1u << 5,
  kModified = 1u << 6,
  kCreated = 1u << 7,
  kHeadHash = 1u << 8,
  kSuggested = 1u << 9,
  // kPreview and kDeleted carry their value in the bit itself; nothing in the body follows for
  // them.
  kPreview = 1u << 10,
  kDeleted = 1u << 11,
  kOneSource = 1u << 12,  // sources is exactly {engine_id, discovery_method, candidate_id}
  kReasons = 1u << 13,
  kWarnings = 1u << 14,
  kPartition = 1u << 15,
};

// The most bytes a record's body can take: every number at most 10 bytes (a varint of 64
// bits), every text its length. Numbers a record holds besides its lists': flags, text ids,
// lengths, counts, the kind, the size, the packed byte, times and offset (21 at most).
size_t body_bound(const RecoveryCandidate& c) {
  // Two extents, one reason, no warnings and one source give 24 + 6 + 1 + 3 = 34 numbers, so 340
  // bytes plus the texts. A field added to encode must be counted here too, because Writer does
  // not check for room.
  constexpr size_t kNumber = 10;
  constexpr size_t kFixedNumbers = 24;
  size_t numbers = kFixedNumbers + 3 * c.source_extents.size() + c.confidence_reasons.size() + c.warnings.size() +
                   3 * c.sources.size();
  // Interned texts are missing here on purpose: the record holds just their ids, which are counted
  // as numbers. The path counts in full although only its leaf is stored, which keeps the sum an
  // upper bound.
  size_t texts = c.candidate_id.size();
  const auto add = [&texts](const std::optional<std::string>& t) { texts += t ? t->size() : 0; };
  add(c.original_path);
  add(c.original_name);
  add(c.staged_path);
  add(c.head_hash);
  add(c.suggested_name);
  if (c.inline_data) texts += c.inline_data->size();
  for (const CandidateSource& source : c.sources) texts += source.native_ref.size();
  return numbers * kNumber + texts;
}

// Writes a record's body into a buffer that already has room for all of it (body_bound): the
// cursor is a plain pointer, with no check for room at each field.
struct Writer {
  uint8_t* at;

  // Seven bits a byte, lowest first, with the top bit set on every byte but the last. 300 becomes
  // 0xAC 0x02: 300 & 0x7F is 0x2C, plus 0x80, and 300 >> 7 is 2.
  [[gnu::always_inline]] void put(uint64_t v) {
    while (v >= 0x80) {
      *at++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *at++ = static_cast<uint8_t>(v);
  }
  // Folds the sign into the lowest bit so that small negative numbers stay short: 0, -1, 1, -2
  // become 0, 1, 2, 3. A plain cast would make -1 take ten bytes.
  void put_signed(int64_t v) { put((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void byte(uint8_t b) { *at++ = b; }
  void raw(const uint8_t* data, size_t n) {
    // An empty view or vector may hand over a null pointer, which memcpy must not be given even
    // for zero bytes.
    if (n == 0) return;
    std::memcpy(at, data, n);
    at += n;
  }
  [[gnu::always_inline]] void bytes(std::string_view text) {
    put(text.size());
    raw(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
};

// Reads what put wrote; the bytes are the store's own.
struct Cursor {
  const uint8_t* at;

  uint64_t get() {
    uint64_t v = 0;
    // The loop ends at the first byte below 0x80, which put leaves at the end of each number.
    // Groups of zero bits add nothing, so a number padded to a wider form reads back the same.
    for (int shift = 0;; shift += 7) {
      const uint8_t b = *at++;
      v |= uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) return v;
    }
  }
  int64_t get_signed() {
    const uint64_t z = get();
    return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
  }
  // The view points into the block itself, so it lasts no longer than that block.
  std::string_view bytes() {
    const size_t n = static_cast<size_t>(get());
    const std::string_view text(reinterpret_cast<const char*>(at), n);
    at += n;
    return text;
  }
};

}  // namespace

CandidateStore::CandidateStore(const CandidateStore& other) { *this = other; }

CandidateStore::CandidateStore(CandidateStore&& other) noexcept { *this = std::move(other); }

// Moving the deque and the blocks leaves their elements where they are, so the map's keys and the
// cached text pointers stay valid under the new owner. The source ends up empty with its counters
// at zero and can be filled again.
CandidateStore& CandidateStore::operator=(CandidateStore&& other) noexcept {
  if (this == &other) return *this;
  records_ = std::move(other.records_);
  blocks_ = std::move(other.blocks_);
  block_sizes_ = std::move(other.block_sizes_);
  used_ = std::exchange(other.used_, 0);
  live_bytes_ = std::exchange(other.live_bytes_, 0);
  stored_bytes_ = std::exchange(other.stored_bytes_, 0);
  texts_ = std::move(other.texts_);
  text_ids_ = std::move(other.text_ids_);
  // The recent texts went with the dictionary they point into.
  recent_ = std::exchange(other.recent_, {});
  recent_next_ = std::exchange(other.recent_next_, 0);
  last_ = std::exchange(other.last_, {});
  other.records_.clear();
  other.blocks_.clear();
  other.block_sizes_.clear();
  other.texts_.clear();
  other.text_ids_.clear();
  return *this;
}

// Builds the copy aside and moves it in last, so a failed allocation leaves this store as it was.
// Ids are kept, which lets records be copied byte for byte, and replaced records are left out.
CandidateStore& CandidateStore::operator=(const CandidateStore& other) {
  if (this == &other) return *this;
  CandidateStore copy;
  copy.texts_ = other.texts_;
  // The map is rebuilt rather than copied, because its keys are views and must point at the copy's
  // own texts.
  for (uint32_t id = 0; id < copy.texts_.size(); ++id) copy.text_ids_.emplace(copy.texts_[id], id);
  copy.records_.reserve(other.records_.size());
  for (size_t i = 0; i < other.size(); ++i) copy.records_.push_back(copy.append_record(other.record(i)));
  *this = std::move(copy);
  return *this;
}

namespace {
// Whether n bytes at a and b are the same; texts of up to 16 bytes (the engine tags, reasons,
// ids and short names a record holds) are compared in two overlapping words, with no call.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, size_t n) {
  const auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  const auto half = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (n > 16) return std::memcmp(a, b, n) == 0;
  // For n = 10 the two words cover bytes 0 to 7 and 2 to 9; the overlap is compared twice, which
  // does no harm and avoids a loop. The next line does the same with four-byte words for 4 to 7.
  if (n >= 8) return ((word(a) ^ word(b)) | (word(a + n - 8) ^ word(b + n - 8))) == 0;
  if (n >= 4) return ((half(a) ^ half(b)) | (half(a + n - 4) ^ half(b + n - 4))) == 0;
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

// A cache slot not yet filled has null data and size 0. Without the null test an empty text would
// match it and get id 0, which may belong to another text.
bool same_text(const char* data, size_t size, std::string_view text) {
  return size == text.size() && data != nullptr && same_bytes(data, text.data(), size);
}
// Recognises the source list that decode can rebuild from the candidate's own fields, so that
// encode can replace it with one flag bit.
bool is_single_default_source(const RecoveryCandidate& c) {
  return c.sources.size() == 1 && c.sources[0].method == c.discovery_method &&
         same_text(c.sources[0].engine_id, c.engine_id) && same_text(c.sources[0].native_ref, c.candidate_id);
}
}  // namespace

// Looks in three places, cheapest first: the last text at this site, the recent texts of all
// sites, then the map. A new text gets the next index of texts_ as its id. Hits in the first two
// places need no hashing.
uint32_t CandidateStore::intern(std::string_view text, TextSite site) {
  RecentText& last = last_[site];
  if (same_text(last.data, last.size, text)) return last.id;
  for (const RecentText& r : recent_) {
    if (same_text(r.data, r.size, text)) {
      last = r;
      return r.id;
    }
  }
  uint32_t id = 0;
  if (const auto it = text_ids_.find(text); it != text_ids_.end()) {
    id = it->second;
  } else {
    id = static_cast<uint32_t>(texts_.size());
    texts_.emplace_back(text);
    // The key has to view the stored string, not the caller's text, which may be gone after this
    // call. The deque never moves its elements on emplace_back, so the view holds.
    text_ids_.emplace(texts_.back(), id);
  }
  const std::string& kept = texts_[id];
  last = RecentText{kept.data(), kept.size(), id};
  // A ring: the new entry overwrites the oldest one. Hits in recent_ do not come here, so they
  // neither refresh nor duplicate their slot.
  recent_[recent_next_] = last;
  recent_next_ = (recent_next_ + 1) % kRecentTexts;
  return id;
}

// Reserves nothing: used_ moves only in keep_written, so a second call before that would hand out
// the same place. When the room does not fit, the rest of the last block is left unused and a new
// block begins.
uint8_t* CandidateStore::room_for(size_t room) {
  if (blocks_.empty() || block_sizes_.back() - used_ < room) {
    const size_t size = std::max(kBlockBytes, room);
    blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(size));
    block_sizes_.push_back(size);
    used_ = 0;
  }
  return blocks_.back().get() + used_;
}

uint64_t CandidateStore::keep_written(size_t total) {
  // Taken before used_ advances, so it names the record's first byte. Offset 100 in the third
  // block gives (2 << 32) | 100, which record splits again into block 2 and offset 100.
  const uint64_t at = (uint64_t{blocks_.size() - 1} << 32) | used_;
  used_ += total;
  live_bytes_ += total;
  stored_bytes_ += total;
  return at;
}

uint64_t CandidateStore::append_record(std::span<const uint8_t> bytes) {
  std::memcpy(room_for(bytes.size()), bytes.data(), bytes.size());
  return keep_written(bytes.size());
}

std::span<const uint8_t> CandidateStore::record(size_t index) const {
  const uint64_t at = records_[index];
  const size_t block = static_cast<size_t>(at >> 32);
  const size_t offset = static_cast<size_t>(at & 0xFFFF'FFFFu);
  const uint8_t* base = blocks_[block].get();
  // A record runs to the next record in its block or to the block's end; the length is
  // stored in front of it.
  Cursor c{base + offset};
  const size_t length = static_cast<size_t>(c.get());
  // The span covers the length field as well as the body: a two-byte length saying 200 gives 202
  // bytes. append_record and decode both expect that prefix.
  return {base + offset, static_cast<size_t>(c.at - (base + offset)) + length};
}

// The flags are settled first because they tell decode which fields follow. Interning may grow the
// dictionary but leaves the blocks alone, so start stays valid throughout.
size_t CandidateStore::encode(const RecoveryCandidate& c, uint8_t* const start) {
  uint32_t flags = 0;
  std::string_view leaf;
  std::string_view parent;
  if (c.original_path) {
    flags |= kPath;
    const std::string_view path(*c.original_path);
    const size_t slash = path.rfind('/');
    // The slash stays with the parent, so parent + leaf is the path again: "a/b/c.txt" splits into
    // "a/b/" and "c.txt". A path without a slash has an empty parent, interned like any other
    // text.
    parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
    leaf = path.substr(parent.size());
  }
  if (c.original_name) {
    flags |= kName;
    if (c.original_path && same_text(*c.original_name, leaf)) flags |= kNameIsLeaf;
  }
  if (c.size_estimate) flags |= kSize;
  if (c.inline_data) flags |= kInline;
  if (c.staged_path) flags |= kStaged;
  if (c.modified) flags |= kModified;
  if (c.created) flags |= kCreated;
  if (c.head_hash) flags |= kHeadHash;
  if (c.suggested_name) flags |= kSuggested;
  if (c.preview_available) flags |= kPreview;
  if (c.is_deleted) flags |= kDeleted;
  const bool one_source = is_single_default_source(c);
  if (one_source) flags |= kOneSource;
  if (!c.confidence_reasons.empty()) flags |= kReasons;
  if (!c.warnings.empty()) flags |= kWarnings;
  if (c.partition_offset != 0) flags |= kPartition;

  Writer w{start};
  w.put(flags);
  w.bytes(c.candidate_id);
  w.put(intern(c.source_target_id, kSiteSource));
  if (flags & kPath) {
    w.put(intern(parent, kSiteParent));
    w.bytes(leaf);
  }
  if ((flags & kName) && !(flags & kNameIsLeaf)) w.bytes(*c.original_name);
  w.put(static_cast<uint64_t>(c.detected_type));
  if (flags & kSize) w.put(*c.size_estimate);
  w.put(c.source_extents.size());
  for (const Extent& e : c.source_extents) {
    w.put(e.source_offset);
    w.put(e.length);
    w.byte(e.sparse ? 1 : 0);
  }
  if (flags & kInline) {
    w.put(c.inline_data->size());
    w.raw(c.inline_data->data(), c.inline_data->size());
  }
  if (flags & kStaged) w.bytes(*c.staged_path);
  // Two bits for the method, two for the confidence, the upper four for the integrity. Values 1, 2
  // and 3 pack to 1 + 8 + 48 = 57, and decode takes them out as 57 & 3, (57 >> 2) & 3 and 57 >> 4.
  // An enumerator beyond its bits would spill into its neighbour.
  w.byte(static_cast<uint8_t>(static_cast<unsigned>(c.discovery_method) | (static_cast<unsigned>(c.confidence) << 2) |
                              (static_cast<unsigned>(c.integrity_status) << 4)));
  w.put(intern(c.engine_id, kSiteEngine));
  if (flags & kReasons) {
    w.put(c.confidence_reasons.size());
    // Positions 0, 1 and 2 have a site each, and all later ones share the fourth. Warnings use the
    // same sites as reasons.
    for (size_t i = 0; i < c.confidence_reasons.size(); ++i) w.put(intern(c.confidence_reasons[i], code_site(i)));
  }
  if (flags & kWarnings) {
    w.put(c.warnings.size());
    for (size_t i = 0; i < c.warnings.size(); ++i) w.put(intern(c.warnings[i], code_site(i)));
  }
  if (flags & kModified) w.put_signed(*c.modified);
  if (flags & kCreated) w.put_signed(*c.created);
  if (flags & kPartition) w.put(c.partition_offset);
  // An empty list also comes here and is written as a count of 0, so it is not mistaken for the
  // default source.
  if (!one_source) {
    w.put(c.sources.size());
    for (const CandidateSource& s : c.sources) {
      w.put(intern(s.engine_id, kSiteEngine));
      w.byte(static_cast<uint8_t>(s.method));
      w.bytes(s.native_ref);
    }
  }
  if (flags & kHeadHash) w.bytes(*c.head_hash);
  if (flags & kSuggested) w.bytes(*c.suggested_name);
  return static_cast<size_t>(w.at - start);
}

namespace {

// Assigning into a string that is already there keeps its capacity; emplace is needed only when
// the optional is empty.
void assign_text(std::optional<std::string>& into, std::string_view text) {
  if (into) into->assign(text);
  else into.emplace(text);
}

}  // namespace

void CandidateStore::decode(std::span<const uint8_t> bytes, RecoveryCandidate& c) const {
  // Every field is assigned: the strings and lists of the candidate read before keep their
  // room, so reading one entry after another into one candidate allocates next to nothing.
  Cursor in{bytes.data()};
  (void)in.get();  // the length
  const auto flags = static_cast<uint32_t>(in.get());
  c.candidate_id.assign(in.bytes());
  c.source_target_id.assign(texts_[in.get()]);
  std::string_view leaf;
  if (flags & kPath) {
    const std::string& parent = texts_[in.get()];
    leaf = in.bytes();
    if (!c.original_path) c.original_path.emplace();
    std::string& path = *c.original_path;
    path.reserve(parent.size() + leaf.size());
    path.assign(parent).append(leaf);
  } else {
    c.original_path.reset();
  }
  // kNameIsLeaf is set only together with kPath, so leaf has been read by now.
  if (flags & kName) assign_text(c.original_name, (flags & kNameIsLeaf) ? leaf : in.bytes());
  else c.original_name.reset();
  c.detected_type = static_cast<FileKind>(in.get());
  if (flags & kSize) c.size_estimate = in.get();
  else c.size_estimate.reset();
  c.source_extents.resize(static_cast<size_t>(in.get()));
  for (Extent& e : c.source_extents) {
    e.source_offset = in.get();
    e.length = in.get();
    e.sparse = *in.at++ != 0;
  }
  if (flags & kInline) {
    const auto n = static_cast<size_t>(in.get());
    if (!c.inline_data) c.inline_data.emplace();
    c.inline_data->assign(in.at, in.at + n);
    in.at += n;
  } else {
    c.inline_data.reset();
  }
  if (flags & kStaged) assign_text(c.staged_path, in.bytes());
  else c.staged_path.reset();
  const uint8_t packed = *in.at++;
  c.discovery_method = static_cast<DiscoveryMethod>(packed & 3);
  c.confidence = static_cast<Confidence>((packed >> 2) & 3);
  c.integrity_status = static_cast<IntegrityStatus>(packed >> 4);
  c.engine_id.assign(texts_[in.get()]);
  c.confidence_reasons.resize((flags & kReasons) ? static_cast<size_t>(in.get()) : 0);
  for (auto& r : c.confidence_reasons) r.assign(texts_[in.get()]);
  c.warnings.resize((flags & kWarnings) ? static_cast<size_t>(in.get()) : 0);
  for (auto& w : c.warnings) w.assign(texts_[in.get()]);
  c.preview_available = flags & kPreview;
  c.is_deleted = flags & kDeleted;
  if (flags & kModified) c.modified = in.get_signed();
  else c.modified.reset();
  if (flags & kCreated) c.created = in.get_signed();
  else c.created.reset();
  c.partition_offset = (flags & kPartition) ? in.get() : 0;
  // Rebuilds the default source from fields decoded above, so this has to come after the id, the
  // method and the engine.
  if (flags & kOneSource) {
    c.sources.resize(1);
    CandidateSource& s = c.sources[0];
    s.engine_id.assign(c.engine_id);
    s.method = c.discovery_method;
    s.native_ref.assign(c.candidate_id);
  } else {
    c.sources.resize(static_cast<size_t>(in.get()));
    for (CandidateSource& s : c.sources) {
      s.engine_id.assign(texts_[in.get()]);
      s.method = static_cast<DiscoveryMethod>(*in.at++);
      s.native_ref.assign(in.bytes());
    }
  }
  if (flags & kHeadHash) assign_text(c.head_hash, in.bytes());
  else c.head_hash.reset();
  if (flags & kSuggested) assign_text(c.suggested_name, in.bytes());
  else c.suggested_name.reset();
}

RecoveryCandidate CandidateStore::decode(std::span<const uint8_t> bytes) const {
  RecoveryCandidate c;
  decode(bytes, c);
  return c;
}

RecoveryCandidate CandidateStore::operator[](size_t index) const { return decode(record(index)); }

void CandidateStore::read(size_t index, RecoveryCandidate& into) const { decode(record(index), into); }

// Skips the length and the flags, as the id is the first field of the body. The view dies with its
// block, so a set that triggers compact, a reuse or an assignment to the store ends it.
std::string_view CandidateStore::candidate_id(size_t index) const {
  Cursor in{record(index).data()};
  (void)in.get();
  (void)in.get();
  return in.bytes();
}

// The body's size is known only after encoding, yet the length stands in front, so its width is
// fixed from the bound. With a bound of 500 the width is 2, and a body of 90 bytes gets the length
// 0xDA 0x00, which reads as 90. Only width + size bytes are kept; the rest of the room goes to the
// next record.
uint64_t CandidateStore::append_candidate(const RecoveryCandidate& c) {
  const size_t bound = body_bound(c);
  size_t width = 1;
  for (size_t v = bound; v >= 0x80; v >>= 7) ++width;
  uint8_t* const to = room_for(width + bound);
  const size_t size = encode(c, to + width);
  // The length takes the width of the bound's, its last groups of seven bits zero where the
  // body came out shorter: a reader of the number takes them as they are.
  uint64_t v = size;
  for (size_t k = 0; k + 1 < width; ++k, v >>= 7) to[k] = static_cast<uint8_t>((v & 0x7F) | 0x80);
  to[width - 1] = static_cast<uint8_t>(v);
  return keep_written(width + size);
}

void CandidateStore::push_back(const RecoveryCandidate& candidate) {
  // Growing the offsets is the one copy a large store makes; it grows by half.
  if (records_.size() == records_.capacity()) records_.reserve(std::max<size_t>(1024, records_.size() * 3 / 2));
  records_.push_back(append_candidate(candidate));
}

void CandidateStore::set(size_t index, const RecoveryCandidate& candidate) {
  // Measured before the offset is overwritten; afterwards record(index) would give the new
  // record's size.
  const size_t old_size = record(index).size();
  records_[index] = append_candidate(candidate);
  live_bytes_ -= old_size;
  // The difference on the left is the dead bytes. With 3 MiB live, compaction waits until more
  // than 4 MiB are dead; the extra block keeps small stores from being rewritten over and over.
  if (stored_bytes_ - live_bytes_ > live_bytes_ + kBlockBytes) compact();
}

void CandidateStore::reuse() {
  records_.clear();
  // A block larger than the usual one held a single large record: it goes.
  const size_t keep = !blocks_.empty() && block_sizes_.front() == kBlockBytes ? 1 : 0;
  blocks_.resize(keep);
  block_sizes_.resize(keep);
  used_ = 0;
  live_bytes_ = 0;
  stored_bytes_ = 0;
  text_ids_.clear();
  texts_.clear();
  // The cached entries point into the texts just destroyed, and the next intern would read through
  // them if they stayed.
  recent_ = {};
  recent_next_ = 0;
  last_ = {};
}

// The dictionary moves over whole, so ids stay valid and records can be copied as bytes, with
// their indexes unchanged. Texts used only by replaced records remain in it.
void CandidateStore::compact() {
  CandidateStore fresh;
  fresh.texts_ = std::move(texts_);
  fresh.text_ids_ = std::move(text_ids_);
  fresh.records_.reserve(records_.size());
  for (size_t i = 0; i < records_.size(); ++i) fresh.records_.push_back(fresh.append_record(record(i)));
  *this = std::move(fresh);
}

std::vector<RecoveryCandidate> CandidateStore::to_vector() const {
  std::vector<RecoveryCandidate> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

uint64_t CandidateStore::memory_bytes() const {
  // Counts capacity rather than use, so a nearly empty block weighs its full size.
  uint64_t total = records_.capacity() * sizeof(uint64_t);
  for (size_t s : block_sizes_) total += s;
  for (const auto& t : texts_) total += sizeof(std::string) + t.capacity() + 48;
  return total;
}

bool operator==(const CandidateStore& a, const std::vector<RecoveryCandidate>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Compares unpacked entries because the same candidate can have different bytes in two stores,
    // where its texts may have other ids.
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool operator==(const CandidateStore& a, const CandidateStore& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace vl
