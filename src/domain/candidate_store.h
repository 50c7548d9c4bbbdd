// A compact list of recovery candidates: each candidate packed into a few dozen bytes of a
// block arena, texts that many candidates share (the source id, engine tags, reasons,
// warnings, parent folders) stored once in a dictionary. Positions are stable: an entry is
// appended or replaced in place, never removed or moved. Reading an entry unpacks a full
// RecoveryCandidate; not thread-safe for writers (the owner's lock guards it).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/records.h"

namespace vl {

// Walks a container by index, handing out each entry unpacked (by value): the store and the
// list keep no RecoveryCandidate to point at.
template <typename Container>
class IndexIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = RecoveryCandidate;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = RecoveryCandidate;
  IndexIterator() = default;
  IndexIterator(const Container* container, size_t index) : container_(container), index_(index) {}
  RecoveryCandidate operator*() const { return (*container_)[index_]; }
  IndexIterator& operator++() {
    ++index_;
    return *this;
  }
  IndexIterator operator++(int) {
    IndexIterator before = *this;
    ++index_;
    return before;
  }
  friend bool operator==(const IndexIterator& a, const IndexIterator& b) { return a.index_ == b.index_; }

 private:
  const Container* container_ = nullptr;
  size_t index_ = 0;
};

class CandidateStore {
 public:
  CandidateStore() = default;
  CandidateStore(const CandidateStore& other);
  CandidateStore& operator=(const CandidateStore& other);
  CandidateStore(CandidateStore&& other) noexcept;
  CandidateStore& operator=(CandidateStore&& other) noexcept;

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  RecoveryCandidate operator[](size_t index) const;
  // The entry at index into `into`, every field of it replaced; the room of its texts and
  // lists is reused (a reader of many entries allocates about once).
  void read(size_t index, RecoveryCandidate& into) const;
  // The id alone, without unpacking the rest.
  std::string_view candidate_id(size_t index) const;
  void push_back(const RecoveryCandidate& candidate);
  // Replaces the entry at index (index < size()).
  void set(size_t index, const RecoveryCandidate& candidate);
  void reserve(size_t count) { records_.reserve(count); }
  void clear() { *this = CandidateStore{}; }
  // Empties the store as clear() does, but keeps its first block of records and the room of
  // its dictionary: for a store that is filled and emptied again and again, such as a batch
  // of candidates handed from one thread to another.
  void reuse();
  std::vector<RecoveryCandidate> to_vector() const;
  // Bytes held, for measurements.
  uint64_t memory_bytes() const;

  using const_iterator = IndexIterator<CandidateStore>;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // Equal when the entries unpack equal, one by one.
  friend bool operator==(const CandidateStore& a, const std::vector<RecoveryCandidate>& b);
  friend bool operator==(const CandidateStore& a, const CandidateStore& b);

 private:
  // Where a record starts: block << 32 | offset within the block.
  std::vector<uint64_t> records_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  std::vector<size_t> block_sizes_;  // capacity of each block
  size_t used_ = 0;                  // bytes used in the last block
  uint64_t live_bytes_ = 0;          // bytes of the records in use
  uint64_t stored_bytes_ = 0;        // bytes of every record written, replaced ones included
  std::deque<std::string> texts_;    // the dictionary, by id (a deque: the map views its texts)
  std::unordered_map<std::string_view, uint32_t> text_ids_;
  // The texts interned last, looked at before the map: a scan's entries share their source,
  // engine, parent folder and reasons with the entries just before them. The views point
  // into texts_, whose elements stay where they are when the store is moved.
  struct RecentText {
    const char* data = nullptr;
    size_t size = 0;
    uint32_t id = 0;
  };
  static constexpr size_t kRecentTexts = 8;
  std::array<RecentText, kRecentTexts> recent_{};
  size_t recent_next_ = 0;
  // Where in a record a text goes; the last text of each place is looked at first. A list's
  // codes (reasons, warnings) have a place for each of their first positions: a scan's
  // entries mostly give the same reasons in the same order.
  enum TextSite : uint8_t { kSiteSource, kSiteParent, kSiteEngine, kSiteCode, kTextSites = kSiteCode + 4 };
  static TextSite code_site(size_t position) {
    return static_cast<TextSite>(kSiteCode + std::min<size_t>(position, kTextSites - kSiteCode - 1));
  }
  std::array<RecentText, kTextSites> last_{};

  uint32_t intern(std::string_view text, TextSite site);
  // Where `room` more bytes of records can be written: the rest of the last block, or a new one.
  uint8_t* room_for(size_t room);
  // Counts the `total` bytes just written where room_for pointed as a record: where it starts.
  uint64_t keep_written(size_t total);
  // A record's bytes as they are stored, its length in front.
  uint64_t append_record(std::span<const uint8_t> bytes);
  std::span<const uint8_t> record(size_t index) const;
  // The record's body (without its length) at start, which has room for body_bound(c) bytes;
  // its length.
  size_t encode(const RecoveryCandidate& c, uint8_t* start);
  // The candidate's record, encoded straight into the last block (or a new one) behind its
  // length: where it starts.
  uint64_t append_candidate(const RecoveryCandidate& c);
  RecoveryCandidate decode(std::span<const uint8_t> bytes) const;
  void decode(std::span<const uint8_t> bytes, RecoveryCandidate& into) const;
  // Rewrites the arena without the replaced records once they are most of it.
  void compact();
};

// A read-only list of candidates, either a plain span or a compact store; entries are
// returned by value.
class CandidateList {
 public:
  CandidateList() = default;
  CandidateList(std::span<const RecoveryCandidate> plain) : plain_(plain) {}
  CandidateList(const std::vector<RecoveryCandidate>& plain) : plain_(plain) {}
  CandidateList(const CandidateStore& store) : store_(&store) {}

  size_t size() const { return store_ ? store_->size() : plain_.size(); }
  bool empty() const { return size() == 0; }
  RecoveryCandidate operator[](size_t index) const { return store_ ? (*store_)[index] : plain_[index]; }
  // As CandidateStore::read; a plain entry is copied.
  void read(size_t index, RecoveryCandidate& into) const {
    if (store_) store_->read(index, into);
    else into = plain_[index];
  }
  std::string_view candidate_id(size_t index) const {
    return store_ ? store_->candidate_id(index) : std::string_view(plain_[index].candidate_id);
  }

  using const_iterator = IndexIterator<CandidateList>;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  std::span<const RecoveryCandidate> plain_;
  const CandidateStore* store_ = nullptr;
};

}  // namespace vl
