// How the results code reads a candidate's data: through the engine that can read it, into a
// sink that may refuse more bytes. The job supplies the reader; these types stay free of it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "app/results/codes.h"
#include "domain/error.h"
#include "domain/records.h"

namespace vl::app::results {

// Receives the candidate's bytes in order from its first byte.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes a prefix of bytes and says how many; an error stops the writer.
  [[nodiscard]] virtual Result<size_t> write(std::span<const uint8_t> bytes) = 0;
  // Repeats write until everything is taken or a write fails (or takes nothing).
  [[nodiscard]] Status write_all(std::span<const uint8_t> bytes);
};

// Keeps at most limit bytes; a write once full fails with the I/O error "cap".
class CappedWriter final : public ByteSink {
 public:
  explicit CappedWriter(uint64_t limit) : limit_(limit) {}
  [[nodiscard]] Result<size_t> write(std::span<const uint8_t> bytes) override;
  const std::vector<uint8_t>& buffer() const { return buffer_; }
  std::vector<uint8_t> take() { return std::move(buffer_); }

 private:
  uint64_t limit_;
  std::vector<uint8_t> buffer_;
};

// Streams the candidate's data into the sink from its first byte; returns the engine's own
// outcome (an error after some bytes is normal when the sink refused more). Errors before
// any byte: "no engine can extract this candidate" (EngineUnavailable), the source's error.
using CandidateReader = std::function<Status(const RecoveryCandidate&, ByteSink&)>;

struct ExtractedBytes {
  std::vector<uint8_t> data;
  bool truncated = false;  // shorter than the full size, or the engine stopped after some bytes
};

// Inline data length, else the sum of the extents (saturating) capped by size_estimate.
uint64_t candidate_full_size(const RecoveryCandidate& candidate);

// At most limit bytes of the candidate's data from its first byte.
[[nodiscard]]
Result<ExtractedBytes> extract_candidate_bytes(const CandidateReader& reader, const RecoveryCandidate& candidate,
                                               uint64_t limit);

}  // namespace vl::app::results
