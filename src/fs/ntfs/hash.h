// A keyed hash for maps and sets whose keys come from the media, so that crafted
// references or names cannot force every key into one bucket.
#pragma once

#include <cstdint>
#include <random>
#include <unordered_map>
#include <unordered_set>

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
template <typename V>
using U64Map = std::unordered_map<uint64_t, V, SeededHash>;

}  // namespace vl::fs::ntfs
