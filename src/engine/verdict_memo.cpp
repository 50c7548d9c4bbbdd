/*
 * Keeps verdicts in a hash map and the same keys in a deque, oldest first, which picks what to
 * drop when the map is full. Both change together under the mutex, so each key in the map stands
 * exactly once in the deque.
 */
#include "engine/verdict_memo.h"

#include <cstring>

#include "domain/sha256.h"

namespace vl::engine {

namespace {

// Takes lower-case digits only, so a digest written in capitals is a miss in recall.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

VerdictMemo::VerdictMemo(StructureValidatorPtr validator, size_t capacity)
    : validator_(std::move(validator)), capacity_(capacity) {}

size_t VerdictMemo::KeyHash::operator()(const Key& k) const {
  // The digest is already uniformly spread.
  size_t h = 0;
  std::memcpy(&h, k.digest.data(), sizeof h);
  return h ^ static_cast<size_t>(k.length) ^ (static_cast<size_t>(k.kind) << 56);
}

void VerdictMemo::remember(std::span<const uint8_t> bytes, FileKind kind, const ValidationReport& report) {
  if (capacity_ == 0) return;
  // Hashing comes before the lock, so a long input does not hold up other threads.
  Sha256 sha;
  sha.update(bytes);
  const Key key{sha.digest(), bytes.size(), kind};
  std::lock_guard lock(mutex_);
  // A repeat must leave here: a second copy of its key in the deque would upset later evictions.
  if (verdicts_.contains(key)) return;
  while (verdicts_.size() >= capacity_) {
    verdicts_.erase(order_.front());
    order_.pop_front();
  }
  verdicts_.emplace(key, report);
  order_.push_back(key);
}

std::optional<ValidationReport> VerdictMemo::recall(std::string_view sha256_hex, uint64_t length, FileKind kind) const {
  if (sha256_hex.size() != 64) return std::nullopt;
  Key key{{}, length, kind};
  for (size_t i = 0; i < key.digest.size(); ++i) {
    const int high = hex_value(sha256_hex[2 * i]);
    const int low = hex_value(sha256_hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key.digest[i] = static_cast<uint8_t>(high * 16 + low);
  }
  std::lock_guard lock(mutex_);
  const auto it = verdicts_.find(key);
  if (it == verdicts_.end()) return std::nullopt;
  return it->second;
}

size_t VerdictMemo::size() const {
  std::lock_guard lock(mutex_);
  return verdicts_.size();
}

}  // namespace vl::engine
