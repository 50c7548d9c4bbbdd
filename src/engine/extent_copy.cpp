#include "engine/extent_copy.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <span>

#include "domain/bytes.h"
#include "storage/cached.h"

namespace vl::engine {

namespace {

[[nodiscard]] Status write_piece(ByteWriter& out, std::span<const uint8_t> piece) {
  auto written = out.write_all(piece);
  if (!written) return fail(ErrorKind::DestinationInvalid, std::move(written.error().message));
  return {};
}

// Inline data: the whole of it, or its first size_estimate bytes; one write.
[[nodiscard]]
Result<uint64_t> copy_inline(const std::vector<uint8_t>& data, const RecoveryCandidate& candidate,
                             ByteWriter& out) {
  uint64_t count = data.size();
  if (candidate.size_estimate) count = std::min(count, *candidate.size_estimate);
  VL_TRY_STATUS(write_piece(out, std::span(data).first(static_cast<size_t>(count))));
  return count;
}

uint64_t extent_limit(const RecoveryCandidate& candidate) {
  uint64_t sum = 0;
  for (const Extent& e : candidate.source_extents) {
    sum = (e.length > std::numeric_limits<uint64_t>::max() - sum) ? std::numeric_limits<uint64_t>::max()
                                                                   : sum + e.length;
  }
  if (candidate.size_estimate) sum = std::min(sum, *candidate.size_estimate);
  return sum;
}

// Re-reads a failed piece in parts that end on unit boundaries of the source; parts that
// still fail become zeros. Returns the number of zero-filled bytes.
[[nodiscard]]
Result<uint64_t> reread_in_parts(const BlockSource& source, uint64_t start, std::span<uint8_t> piece,
                                 const CancelFlag& cancel, uint64_t unit) {
  uint64_t zeroed = 0;
  size_t done = 0;
  while (done < piece.size()) {
    VL_TRY_STATUS(check_cancelled(cancel));
    if (start > std::numeric_limits<uint64_t>::max() - done) {
      // Positions past 2^64 cannot be read: the rest of the piece stays zero.
      auto rest = piece.subspan(done);
      std::fill(rest.begin(), rest.end(), uint8_t{0});
      zeroed += rest.size();
      break;
    }
    const uint64_t pos = start + done;
    const uint64_t to_boundary = unit - pos % unit;
    const size_t part = static_cast<size_t>(std::min<uint64_t>(to_boundary, piece.size() - done));
    auto span = piece.subspan(done, part);
    if (!read_exact_at(source, pos, span)) {
      std::fill(span.begin(), span.end(), uint8_t{0});
      zeroed += part;
    }
    done += part;
  }
  return zeroed;
}

// Room in the copy's buffer around a piece for the sectors it starts and ends inside.
constexpr size_t kPieceSlack = 2 * 4096;

// Reads n bytes from pos around the source's block cache, in the whole sectors that hold
// them (where the sector fits the slack), into buffer (kCopyPieceSize + kPieceSlack bytes);
// returns where in buffer they are. A copy reads each extent once, and the cache would read
// a whole block for every file: a file in one 4 KiB block cost a 256 KiB read, and again for
// each file near it once the other copies had pushed that block out.
[[nodiscard]] Result<std::span<uint8_t>> read_piece(const BlockSource& direct, uint64_t pos, size_t n,
                                                    std::span<uint8_t> buffer) {
  const uint64_t sector = std::max<uint64_t>(512, direct.sector_size());
  const uint64_t len = direct.len();
  uint64_t end = 0;
  if (sector <= kPieceSlack / 2 && pos <= len && n <= len - pos && add_ok(pos, n, end)) {
    const uint64_t start = pos / sector * sector;
    end = std::min(len, (end + sector - 1) / sector * sector);
    VL_TRY_STATUS(read_exact_at(direct, start, buffer.first(static_cast<size_t>(end - start))));
    return buffer.subspan(static_cast<size_t>(pos - start), n);
  }
  // Past the source's end or in sectors larger than the slack: read as asked, which fails
  // as the copy expects where the bytes are not there.
  VL_TRY_STATUS(read_exact_at(direct, pos, buffer.first(n)));
  return buffer.first(n);
}

// The walk shared by both copies; tolerant_unit 0 means "stop at the first read error".
[[nodiscard]]
Result<TolerantCopyResult> copy_walk(const BlockSource& source, const RecoveryCandidate& candidate,
                                     ByteWriter& out, const CancelFlag& cancel, uint64_t tolerant_unit) {
  TolerantCopyResult result;
  if (candidate.inline_data) {
    VL_TRY(auto n, copy_inline(*candidate.inline_data, candidate, out));
    result.bytes_written = n;
    return result;
  }
  uint64_t left = extent_limit(candidate);
  if (left == 0) return result;

  // One buffer per thread for all its copies: a fresh one per file costs a page fault and a
  // cleared page for each of its pages. Every piece is filled before it is written, so the
  // buffer is not cleared either: a thread whose copies are short (the content check's heads)
  // holds only the pages it read into, not 1 MiB.
  constexpr size_t kBufferSize = kCopyPieceSize + kPieceSlack;
  thread_local const std::unique_ptr<uint8_t[]> storage = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
  const std::span<uint8_t> buffer(storage.get(), kBufferSize);
  // Around the cache where the source reads only what is asked (a file, a device): a
  // container's chunks are decoded whole, and the cache keeps them for the files beside.
  const auto* cached = dynamic_cast<const storage::CachedSource*>(&source);
  const storage::UncachedView uncached(source);
  const BlockSource& direct = cached != nullptr && !cached->reads_directly() ? source : uncached;
  for (const Extent& extent : candidate.source_extents) {
    if (left == 0) break;
    const uint64_t take = std::min(extent.length, left);
    uint64_t taken = 0;
    while (taken < take) {
      VL_TRY_STATUS(check_cancelled(cancel));
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kCopyPieceSize, take - taken));
      std::span<uint8_t> piece(buffer.data(), n);
      if (extent.sparse) {
        std::fill(piece.begin(), piece.end(), uint8_t{0});
      } else {
        // Wraps only when the extent itself does not fit 64 bits; read_exact_at then fails
        // with "offset overflow" for the whole extent, so use the unwrapped check here.
        const bool overflow = extent.source_offset > std::numeric_limits<uint64_t>::max() - taken;
        Status st;
        if (overflow) {
          st = fail(ErrorKind::SourceReadError, "offset overflow");
        } else if (auto read = read_piece(direct, extent.source_offset + taken, n, buffer)) {
          piece = *read;
        } else {
          st = fail(std::move(read.error()));
        }
        if (!st) {
          if (tolerant_unit == 0) return fail(std::move(st.error()));
          if (overflow) {
            std::fill(piece.begin(), piece.end(), uint8_t{0});
            result.bytes_zero_filled += n;
          } else {
            VL_TRY(auto zeroed, reread_in_parts(direct, extent.source_offset + taken, piece, cancel, tolerant_unit));
            result.bytes_zero_filled += zeroed;
          }
        }
      }
      VL_TRY_STATUS(write_piece(out, piece));
      result.bytes_written += n;
      taken += n;
      left -= n;
    }
  }
  return result;
}

}  // namespace

Result<uint64_t> copy_extents_to_writer(const BlockSource& source, const RecoveryCandidate& candidate,
                                        ByteWriter& out, const CancelFlag& cancel) {
  VL_TRY(auto r, copy_walk(source, candidate, out, cancel, 0));
  return r.bytes_written;
}

Result<TolerantCopyResult> copy_extents_tolerant(const BlockSource& source,
                                                 const RecoveryCandidate& candidate, ByteWriter& out,
                                                 const CancelFlag& cancel, uint32_t sector_size) {
  const uint64_t unit =
      std::min<uint64_t>(std::max<uint32_t>(sector_size, kMinRetryUnit), kCopyPieceSize);
  return copy_walk(source, candidate, out, cancel, unit);
}

}  // namespace vl::engine
