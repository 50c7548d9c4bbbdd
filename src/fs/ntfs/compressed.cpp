/*
 * Rebuilds the content of NTFS-compressed files from their data runs. decompress_pending is the
 * entry for the scan: it checks the shared budget, has decompress_compressed_stream produce the
 * whole file in memory, and stores the bytes or a failure reason in the candidate. The stream is
 * built unit by unit, and how many of a unit's clusters are allocated decides whether it is zeros,
 * a plain copy or LZNT1 data.
 */
#include "fs/ntfs/compressed.h"

#include <algorithm>

#include "domain/candidate_helpers.h"
#include "fs/ntfs/bytes.h"
#include "fs/ntfs/codes.h"
#include "fs/ntfs/lznt1.h"

namespace vl::fs::ntfs {

namespace {
struct IndexedRun {
  uint64_t first_vcn;
  uint64_t length;
  std::optional<uint64_t> lcn;
};
struct Piece {
  uint64_t lcn;
  uint64_t count;
};
}  // namespace

Result<std::vector<uint8_t>> decompress_compressed_stream(const NtfsVolume& volume, const std::vector<DataRun>& runs,
                                                          uint64_t data_size, uint64_t valid_size, uint8_t e) {
  const uint64_t cs = volume.boot.cluster_size;
  if (e < 1 || e > 8) return fail(ntfs_invalid("invalid compression unit"));
  // Clusters per unit; with e = 4 and 4096-byte clusters that is 16 clusters, or 64 KiB.
  const uint64_t C = uint64_t{1} << e;
  const uint64_t U = cs * C;
  if (U > kMaxCompressionUnitSize) return fail(ntfs_invalid("compression unit too large"));
  // Also bounds the reserve below, which trusts data_size before anything has been read.
  if (data_size > kMaxCompressedFileSize) return fail(DomainError(ErrorKind::LimitExceeded, "ntfs: compressed file too large"));

  std::vector<IndexedRun> index;
  index.reserve(runs.size());
  uint64_t vcn = 0;
  bool overflowed = false;
  for (const auto& r : runs) {
    // The end of the last run may overflow, as nothing is placed after it; only a further run
    // makes it an error. That is why the ends below are computed with sat_add.
    if (overflowed) return fail(ntfs_invalid("vcn overflow"));
    index.push_back(IndexedRun{vcn, r.length, r.lcn});
    overflowed = !add_ok(vcn, r.length, vcn);
  }

  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(data_size));
  std::vector<uint8_t> input;
  size_t run_i = 0;
  // Each pass appends n bytes, at least 1, so the loop ends with out exactly data_size long.
  for (uint64_t k = 0; out.size() < data_size; ++k) {
    const uint64_t n = std::min<uint64_t>(U, data_size - out.size());
    const uint64_t unit_first = k * C;
    const uint64_t unit_end = unit_first + C;
    uint64_t covered = 0, allocated = 0;
    std::vector<Piece> pieces;
    while (run_i < index.size() && sat_add(index[run_i].first_vcn, index[run_i].length) <= unit_first) ++run_i;
    for (size_t j = run_i; j < index.size() && index[j].first_vcn < unit_end; ++j) {
      const IndexedRun& r = index[j];
      // Cuts the run to this unit. A run at VCN 8 of 16 clusters from LCN 1000, seen from unit 16
      // to 32, gives VCN 16 to 24 and a piece of 8 clusters at LCN 1008.
      const uint64_t lo = std::max(r.first_vcn, unit_first);
      const uint64_t hi = std::min(sat_add(r.first_vcn, r.length), unit_end);
      if (hi <= lo) continue;
      const uint64_t c = hi - lo;
      covered += c;
      if (r.lcn) {
        allocated += c;
        pieces.push_back(Piece{*r.lcn + (lo - r.first_vcn), c});
      }
    }
    // The last unit needs only the clusters its bytes reach: 5000 bytes in 4096-byte clusters need
    // 2.
    const uint64_t need = std::min(C, (n + cs - 1) / cs);
    if (covered < need) return fail(ntfs_invalid("compressed runs shorter than size"));
    if (allocated == 0) {
      out.resize(out.size() + static_cast<size_t>(n), 0);
      continue;
    }
    input.clear();
    for (const auto& p : pieces) {
      VL_TRY_STATUS(read_clusters_into(volume, p.lcn, p.count, input));
    }
    // No sparse cluster in the unit means compression saved nothing, so the data is stored as it
    // is.
    if (allocated == covered) {
      if (input.size() < n) return fail(ntfs_invalid("compressed runs shorter than size"));
      out.insert(out.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
      continue;
    }
    VL_TRY(const std::vector<uint8_t> unit, lznt1_decompress(input, static_cast<size_t>(U)));
    out.insert(out.end(), unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // The minimum keeps the fill inside out when valid_size is larger. With sizes 10000 and 6000,
  // bytes 6000 to 9999 become zero.
  const uint64_t valid = std::min(data_size, valid_size);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(valid), out.end(), uint8_t{0});
  return out;
}

// Meant to run once per candidate: the runs stay set, so a second call would decompress again and
// charge the budget twice.
void decompress_pending(PendingCandidate& pc, const NtfsVolume& volume, uint64_t& budget) {
  if (!pc.compressed_runs) return;
  RecoveryCandidate& c = pc.candidate;
  // Tested before the work with the full size, so a file that does not fit is refused whole while
  // a smaller one later may still pass.
  if (sat_add(budget, pc.data_size) > kDecompressionBudget) {
    add_candidate_reason(c, codes::kNtfsCompressedUnsupported);
    add_candidate_reason(c, codes::kDecompressionBudgetExhausted);
    c.confidence = Confidence::Unknown;
    c.integrity_status = IntegrityStatus::Unknown;
    return;
  }
  auto data = decompress_compressed_stream(volume, *pc.compressed_runs, pc.data_size, pc.valid_size,
                                           pc.compression_unit);
  if (!data) {
    add_candidate_reason(c, codes::kLznt1DecompressFailed);
    c.confidence = Confidence::Unknown;
    c.integrity_status = IntegrityStatus::Unknown;
    return;
  }
  // Only successful output is charged; a failed file leaves the budget as it was.
  budget += data->size();
  c.confidence_reasons.emplace_back(codes::kLznt1Decompressed);
  c.preview_available = !data->empty();
  c.inline_data = std::move(*data);
}

}  // namespace vl::fs::ntfs
