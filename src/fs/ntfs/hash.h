// A keyed hash for maps and sets whose keys come from the media, so that crafted
// references or names cannot force every key into one bucket.
#pragma once

#include <cstdint>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vl::fs::ntfs {

class SeededHash {
 public:
  SeededHash() : seed_(fresh_seed()) {}
  size_t operator()(uint64_t x) const {
    // splitmix64 finaliser over the key mixed with the seed.
    uint64_t z = x ^ seed_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<size_t>(z ^ (z >> 31));
  }

 private:
  static uint64_t fresh_seed() {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }
  uint64_t seed_;
};

using U64Set = std::unordered_set<uint64_t, SeededHash>;

// A set of 64-bit keys in one open-addressed table: the scan tests every name it meets
// against sets of hundreds of thousands of keys, where a node per key costs a cache miss.
class FlatU64Set {
 public:
  size_t size() const { return size_ + (has_zero_ ? 1 : 0); }
  void reserve(size_t n) {
    size_t want = 16;
    while (want < 2 * n) want *= 2;
    if (want > slots_.size()) rehash(want);
  }
  bool contains(uint64_t key) const {
    if (key == 0) return has_zero_;
    if (slots_.empty()) return false;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash_(key) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == key) return true;
      if (slots_[i] == 0) return false;
    }
  }
  // True when the key was not there before.
  bool insert(uint64_t key) {
    if (key == 0) {
      const bool added = !has_zero_;
      has_zero_ = true;
      return added;
    }
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash_(key) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == key) return false;
      if (slots_[i] == 0) {
        slots_[i] = key;
        ++size_;
        return true;
      }
    }
  }

 private:
  void rehash(size_t capacity) {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(capacity, 0);
    size_ = 0;
    for (uint64_t k : old) {
      if (k != 0) insert(k);
    }
  }
  SeededHash hash_;
  std::vector<uint64_t> slots_;  // 0 marks an empty slot; the key 0 is kept aside
  size_t size_ = 0;
  bool has_zero_ = false;
};
template <typename V>
using U64Map = std::unordered_map<uint64_t, V, SeededHash>;

}  // namespace vl::fs::ntfs
