// A hash seeded once per process for sets and maps keyed by values read from media, so
// that a crafted volume cannot choose colliding keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vl {

uint64_t process_hash_seed();

struct SeededHash {
  size_t operator()(uint64_t x) const {
    x ^= process_hash_seed();
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }
};

// The same for text keys: eight bytes at a time through the seeded mix, the length last.
struct SeededTextHash {
  size_t operator()(std::string_view text) const {
    const SeededHash mix;
    uint64_t h = 0;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      h = mix(h ^ word);
    }
    uint64_t tail = 0;
    if (i < text.size()) std::memcpy(&tail, text.data() + i, text.size() - i);
    return mix(mix(h ^ tail) ^ text.size());
  }
};

}  // namespace vl
