// Verdicts a structure validator already gave, kept by the SHA-256 and length of the exact
// bytes it judged, so that a later check of the same bytes by the same validator (the
// read-back of a carved file the scan already checked) need not decode them again. A
// validator's verdict depends on the bytes and the kind alone, so a kept verdict is the one
// a fresh check would give. Bounded: past its capacity the oldest verdicts are dropped, and
// a verdict that is not found is simply checked again. Safe to use from many threads.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "domain/file_kind.h"
#include "domain/validation.h"
#include "engine/engine.h"

namespace vl::engine {

inline constexpr size_t kVerdictMemoCapacity = 32'768;

class VerdictMemo {
 public:
  explicit VerdictMemo(StructureValidatorPtr validator, size_t capacity = kVerdictMemoCapacity);

  // The validator whose verdicts these are.
  const StructureValidator& validator() const { return *validator_; }

  // Keeps the validator's verdict on these bytes as the given kind.
  void remember(std::span<const uint8_t> bytes, FileKind kind, const ValidationReport& report);
  // The verdict kept for bytes of this SHA-256 (64 hex digits) and length as this kind.
  std::optional<ValidationReport> recall(std::string_view sha256_hex, uint64_t length, FileKind kind) const;

  size_t size() const;

 private:
  struct Key {
    std::array<uint8_t, 32> digest{};
    uint64_t length = 0;
    FileKind kind = FileKind::Unknown;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };

  StructureValidatorPtr validator_;
  size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, ValidationReport, KeyHash> verdicts_;
  std::deque<Key> order_;  // oldest first
};

}  // namespace vl::engine
