/*
 * Keeps validator reports in a bounded map, beside a queue of the same keys that decides which to
 * drop. Storing hashes the bytes itself, while a look-up takes a digest already written as hex.
 * One mutex guards both containers.
 */
#include "engine/verdict_memo.h"

#include <cstring>
#include <optional>

#include "domain/sha256.h"

namespace vl::engine {

VerdictMemo::VerdictMemo(StructureValidatorPtr validator, size_t capacity)
    : validator_(std::move(validator)), capacity_(capacity) {}

size_t VerdictMemo::KeyHash::operator()(const Key& k) const {
  // The digest is already uniformly spread.
  size_t h = 0;
  std::memcpy(&h, k.digest.data(), sizeof h);
  return h ^ static_cast<size_t>(k.length) ^ (static_cast<size_t>(k.kind) << 56);
}

void VerdictMemo::remember(std::span<const uint8_t> bytes, FileKind kind, const ValidationReport& report) {
  // Zero capacity turns storing off; without this return the loop below would call front on an
  // empty queue.
  if (capacity_ == 0) return;
  Sha256 sha;
  sha.update(bytes);
  const Key key{sha.digest(), bytes.size(), kind};
  std::lock_guard lock(mutex_);
  // A repeat keeps the first report and its age; queueing its key twice would put the queue out of
  // step with the map.
  if (verdicts_.contains(key)) return;
  while (verdicts_.size() >= capacity_) {
    verdicts_.erase(order_.front());
    order_.pop_front();
  }
  verdicts_.emplace(key, report);
  order_.push_back(key);
}

std::optional<ValidationReport> VerdictMemo::recall(std::string_view sha256_hex, uint64_t length, FileKind kind) const {
  const std::optional<Sha256Digest> digest = Sha256Digest::from_hex(sha256_hex);
  if (!digest) return std::nullopt;
  const Key key{digest->bytes, length, kind};
  std::lock_guard lock(mutex_);
  const auto it = verdicts_.find(key);
  if (it == verdicts_.end()) return std::nullopt;
  // The report is copied out under the lock, so a later eviction cannot affect it.
  return it->second;
}

size_t VerdictMemo::size() const {
  std::lock_guard lock(mutex_);
  return verdicts_.size();
}

}  // namespace vl::engine
