// A hash seeded once per process for sets and maps keyed by values read from media, so
// that a crafted volume cannot choose colliding keys.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace vl
