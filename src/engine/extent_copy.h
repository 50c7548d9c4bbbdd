// Copying a found file's bytes from its source to an output writer: the plain copy that
// stops at the first read error, and the tolerant copy that zero-fills unreadable sectors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "domain/block_source.h"
#include "domain/error.h"
#include "domain/records.h"

namespace vl::engine {

// Pieces are at most this size; one buffer of it is allocated per copy.
inline constexpr size_t kCopyPieceSize = 1024 * 1024;
// Retry parts of the tolerant copy are never smaller than this.
inline constexpr uint32_t kMinRetryUnit = 512;

// A byte sink that takes all of a buffer or fails. A failure's message is the full text of
// the operating system's error; the copy reports it as DestinationInvalid whatever its kind.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  [[nodiscard]] virtual Status write_all(std::span<const uint8_t> data) = 0;
};

// Collects the bytes in memory; never fails.
class VectorWriter : public ByteWriter {
 public:
  [[nodiscard]] Status write_all(std::span<const uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  std::vector<uint8_t> bytes;
};

struct TolerantCopyResult {
  uint64_t bytes_written = 0;
  uint64_t bytes_zero_filled = 0;  // part of bytes_written

  friend bool operator==(const TolerantCopyResult&, const TolerantCopyResult&) = default;
};

// Copies the candidate's inline data, or its extents up to size_estimate, to out.
// Read errors are returned unchanged; a write failure becomes DestinationInvalid.
[[nodiscard]]
Result<uint64_t> copy_extents_to_writer(const BlockSource& source, const RecoveryCandidate& candidate,
                                        ByteWriter& out, const CancelFlag& cancel);

// As copy_extents_to_writer, but a piece that cannot be read is read again in parts on
// sector boundaries (at least 512 bytes, at most one piece); parts that still fail are
// written as zeros and counted.
[[nodiscard]]
Result<TolerantCopyResult> copy_extents_tolerant(const BlockSource& source,
                                                 const RecoveryCandidate& candidate, ByteWriter& out,
                                                 const CancelFlag& cancel, uint32_t sector_size);

}  // namespace vl::engine
