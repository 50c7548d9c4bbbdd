/*
 * Collects a candidate's bytes in memory up to a limit by handing a reader a capped sink, and
 * marks the result as truncated when it falls short.
 */
#include "app/results/candidate_reader.h"

#include <algorithm>
#include <string>

namespace vl::app::results {

Status ByteSink::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    VL_TRY(auto n, write(bytes));
    // Without this, a sink that accepts nothing would keep the loop running forever.
    if (n == 0) return fail(ErrorKind::SourceReadError, "failed to write whole buffer");
    bytes = bytes.subspan(std::min(n, bytes.size()));
  }
  return {};
}

Result<size_t> CappedWriter::write(std::span<const uint8_t> bytes) {
  if (buffer_.size() >= limit_) return fail(ErrorKind::LimitExceeded, std::string(kCapMessage));
  // May accept only part: with limit 10 and 8 held, 5 bytes store 2, and write_all's next call
  // fails.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), limit_ - buffer_.size()));
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
  return n;
}

uint64_t candidate_full_size(const RecoveryCandidate& candidate) {
  if (candidate.inline_data) return candidate.inline_data->size();
  uint64_t sum = 0;
  for (const auto& e : candidate.source_extents) sum = e.length > UINT64_MAX - sum ? UINT64_MAX : sum + e.length;
  return candidate.size_estimate ? std::min(sum, *candidate.size_estimate) : sum;
}

Result<ExtractedBytes> extract_candidate_bytes(const CandidateReader& reader, const RecoveryCandidate& candidate,
                                               uint64_t limit) {
  CappedWriter writer(limit);
  const Status status = reader(candidate, writer);
  ExtractedBytes out;
  out.data = writer.take();
  if (status) {
    out.truncated = out.data.size() < candidate_full_size(candidate);
    return out;
  }
  // An error is passed on only when nothing arrived; an empty candidate read successfully is a
  // valid, empty result.
  if (out.data.empty()) return fail(status.error());
  // The engine stopped after delivering bytes (the cap among others): keep what came.
  out.truncated = true;
  return out;
}

}  // namespace vl::app::results
