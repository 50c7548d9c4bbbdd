/*
 * Joins two random_device draws into one 64-bit seed, fixed after first use.
 */
#include "domain/seeded_hash.h"

#include <random>

namespace vl {

uint64_t process_hash_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  return seed;
}

}  // namespace vl
