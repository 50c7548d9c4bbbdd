/*
 * Serves the virtual disk of a QCOW2 image as a read-only block source. open_qcow2 checks the
 * header, refuses the features the reader can't honour and loads the L1 table into memory. From
 * then on read_at goes from L1 entry to L2 entry to cluster, reading L2 entries from the file in
 * batches. Standard clusters are read straight into the caller's buffer, absent ones become zeros,
 * and compressed ones are inflated whole. Inflated clusters come from a one-cluster cache, from
 * work scheduled ahead on the executor, or from a decode on the spot.
 */
#include "storage/qcow2.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "storage/container_bytes.h"
#include "storage/decode_ahead.h"
#include "storage/deflate.h"

namespace vl::storage {
namespace {

using bytes::be32;
using bytes::be64;

constexpr size_t kHeaderBytes = 112;
constexpr uint64_t kOffsetMask = 0x00FF'FFFF'FFFF'FE00ULL;  // bits 9 to 55
constexpr uint64_t kCompressedBit = 1ULL << 62;
// Counts as a zero flag only in version 3 images; read_at ignores it for version 2.
constexpr uint64_t kZeroBit = 1ULL;
// L2 entries read in one go while walking a request (32 KiB).
constexpr size_t kL2Batch = 4096;

constexpr uint64_t kFeatureExternalData = 1ULL << 2;
constexpr uint64_t kFeatureCompressionType = 1ULL << 3;
constexpr uint64_t kFeatureExtendedL2 = 1ULL << 4;
constexpr uint64_t kFeatureUnknownMask = ~0x1FULL;  // bits 5 to 63

// The most recently inflated cluster, keyed by where its compressed data starts in the file. A
// null `bytes` marks the cache as empty, so offset 0 needs no special meaning.
struct InflatedCluster {
  uint64_t file_offset = 0;
  std::shared_ptr<const std::vector<uint8_t>> bytes;
};

class Qcow2Source final : public BlockSource {
 public:
  // Expects values already checked by open_qcow2: the shifts below rely on cluster_bits being 9 to
  // 21, and l1 holds host-order entries covering virtual_size. The decode-ahead unit is one
  // cluster.
  Qcow2Source(std::string description, std::vector<uint64_t> l1, std::unique_ptr<BlockSource> file,
              uint64_t virtual_size, uint32_t cluster_bits, uint32_t version, platform::Executor& executor)
      : description_(std::move(description)),
        l1_(std::move(l1)),
        file_(std::move(file)),
        virtual_size_(virtual_size),
        ahead_(uint64_t{1} << cluster_bits, executor),
        cluster_bits_(cluster_bits),
        version_(version) {}

  std::string description() const override { return description_; }
  uint64_t len() const override { return virtual_size_; }
  uint32_t sector_size() const override { return 512; }
  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override;

 private:
  // The cluster `cluster` whose L2 entry is `entry`: the one held, the one decoded ahead, or
  // decoded now.
  [[nodiscard]]
  Result<std::shared_ptr<const std::vector<uint8_t>>> inflate_cluster(uint64_t cluster, uint64_t entry) const;
  [[nodiscard]] Result<std::shared_ptr<const std::vector<uint8_t>>> decode_cluster(uint64_t entry) const;
  // Hands the compressed clusters from `offset` on, a window's worth, to the decoding workers.
  void schedule_ahead(uint64_t offset) const;

  std::string description_;
  std::vector<uint64_t> l1_;
  std::unique_ptr<BlockSource> file_;
  uint64_t virtual_size_;
  // Guards cache_ alone; it is not held while a cluster is read or inflated.
  mutable std::mutex cache_mu_;
  mutable InflatedCluster cache_;
  // Declared after file_ and therefore destroyed before it, which matters because the submitted
  // tasks capture `this` and read through file_.
  mutable DecodeAhead ahead_;
  uint32_t cluster_bits_;
  uint32_t version_;
};

// The width of the offset field shrinks as clusters grow, since the sector count above it needs
// cluster_bits - 8 bits. With 64 KiB clusters (16 bits) the offset is the low 54 bits and the
// count is bits 54 to 61. The result is a byte offset and need not be sector aligned.
uint64_t compressed_data_offset(uint64_t entry, uint32_t cluster_bits) {
  return entry & ((1ULL << (62 - (cluster_bits - 8))) - 1);
}

Result<std::shared_ptr<const std::vector<uint8_t>>> Qcow2Source::inflate_cluster(uint64_t cluster,
                                                                                  uint64_t entry) const {
  const uint64_t data_offset = compressed_data_offset(entry, cluster_bits_);
  {
    // Held just for the lookup, so two callers that miss together may both decode the same
    // cluster, and the later one stays cached. The shared pointer keeps a cluster alive for a
    // reader even after the cache has moved on.
    std::lock_guard lock(cache_mu_);
    if (cache_.bytes && cache_.file_offset == data_offset) return cache_.bytes;
  }
  Result<std::shared_ptr<const std::vector<uint8_t>>> shared = ahead_.take(cluster, entry);
  if (*shared == nullptr) shared = decode_cluster(entry);
  if (!shared) return shared;
  std::lock_guard lock(cache_mu_);
  cache_ = InflatedCluster{data_offset, *shared};
  return shared;
}

// Walks the L2 entries from the cluster of `offset` to the end of the window or of the disk,
// whichever comes first. Nothing is reported to the caller: a table that is misaligned or can't be
// read merely ends the walk. Each path out after begin_schedule passes end_schedule the cluster
// where the walk stopped.
void Qcow2Source::schedule_ahead(uint64_t offset) const {
  const uint32_t l2_bits = cluster_bits_ - 3;
  const uint64_t l2_entries = 1ULL << l2_bits;
  const uint64_t first = offset >> cluster_bits_;
  const uint64_t clusters = (virtual_size_ + (1ULL << cluster_bits_) - 1) >> cluster_bits_;
  const uint64_t end = std::min(clusters, first + ahead_.window_units());
  std::array<uint8_t, kL2Batch * 8> l2_raw;
  uint64_t cluster = ahead_.begin_schedule(first);
  while (cluster < end) {
    const uint64_t l1_index = cluster >> l2_bits;
    const uint64_t l2_index = cluster & (l2_entries - 1);
    // A batch stays within the window, one L2 table and the buffer. With 64 KiB clusters a table
    // has 8192 entries, so a whole table takes two batches.
    const uint64_t count = std::min<uint64_t>({end - cluster, l2_entries - l2_index, kL2Batch});
    const uint64_t l2_offset = l1_index < l1_.size() ? (l1_[l1_index] & kOffsetMask) : 0;
    if (l2_offset != 0) {
      // Damage is left to the reader, which meets it where it always did.
      if (l2_offset % (1ULL << cluster_bits_) != 0) break;
      auto entries = std::span<uint8_t>(l2_raw).first(count * 8);
      if (!read_exact_at(*file_, l2_offset + 8 * l2_index, entries)) break;
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t entry = be64(entries.data() + 8 * i);
        // Standard and absent clusters need no inflating, so they are left to read_at.
        if ((entry & kCompressedBit) == 0) continue;
        // When a submission is turned down, the walk stops at that very cluster and not after it,
        // so it isn't counted as scheduled.
        if (!ahead_.submit(cluster + i, entry, [this, entry] { return decode_cluster(entry); })) {
          ahead_.end_schedule(cluster + i);
          return;
        }
      }
    }
    cluster += count;
  }
  ahead_.end_schedule(cluster);
}

// Touches no cache and no lock, only file_ and cluster_bits_, so the workers and a waiting reader
// can both run it.
Result<std::shared_ptr<const std::vector<uint8_t>>> Qcow2Source::decode_cluster(uint64_t entry) const {
  const uint32_t x = 62 - (cluster_bits_ - 8);
  const uint64_t data_offset = compressed_data_offset(entry, cluster_bits_);
  const uint64_t extra_sectors = (entry >> x) & ((1ULL << (cluster_bits_ - 8)) - 1);
  const uint64_t file_len = file_->len();
  // Must come before the length is clipped below, where file_len - data_offset would otherwise
  // wrap around.
  if (data_offset >= file_len) {
    return fail(ErrorKind::InvalidData, "qcow2: compressed cluster outside the file");
  }
  // At most two clusters: (2^(cluster bits - 8)) sectors of 512 bytes.
  const uint64_t length = (extra_sectors + 1) * 512 - (data_offset % 512);
  // The stated length runs to a sector boundary, which may lie past the end of the file, so it is
  // cut there.
  std::vector<uint8_t> compressed(static_cast<size_t>(std::min(length, file_len - data_offset)));
  VL_TRY_STATUS(read_exact_at(*file_, data_offset, compressed));
  auto out = std::make_shared<std::vector<uint8_t>>(size_t{1} << cluster_bits_);
  VL_TRY(auto inflated, inflate_deflate_block(compressed, *out, false));
  // A cluster is compressed whole: a stream that ends short is damaged, not zeros.
  if (inflated != out->size()) {
    return fail(ErrorKind::InvalidData, fmt::format("qcow2: compressed cluster at file offset {} inflates to {} of {} bytes",
                                                    data_offset, inflated, out->size()));
  }
  return std::shared_ptr<const std::vector<uint8_t>>(std::move(out));
}

// Returns 0 at or past the end of the disk and a shortened count when the request crosses it. On
// an error the buffer may already be partly filled.
Result<size_t> Qcow2Source::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (offset >= virtual_size_) return size_t{0};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), virtual_size_ - offset));
  if (ahead_.note_read(offset, n)) schedule_ahead(offset);
  const uint64_t cluster_size = 1ULL << cluster_bits_;
  const uint32_t l2_bits = cluster_bits_ - 3;
  const uint64_t l2_entries = 1ULL << l2_bits;
  std::array<uint8_t, kL2Batch * 8> l2_raw;

  // A run of standard clusters that lie back to back in the file is read at once.
  uint64_t run_file = 0;
  // The pending run is buf[run_dst, run_dst + run_len), to be filled from run_file; a run_len of 0
  // means none is pending. It outlives a single L2 batch, so a run can continue across tables.
  size_t run_dst = 0;
  size_t run_len = 0;
  auto flush_run = [&]() -> Status {
    if (run_len == 0) return {};
    auto st = read_exact_at(*file_, run_file, buf.subspan(run_dst, run_len));
    run_len = 0;
    return st;
  };

  size_t done = 0;
  while (done < n) {
    const uint64_t p = offset + done;
    const uint64_t cluster = p >> cluster_bits_;
    const uint64_t l1_index = cluster >> l2_bits;
    const uint64_t l2_index = cluster & (l2_entries - 1);
    // Clusters of this request that share the L2 table, capped by the batch size.
    const uint64_t last_cluster = (offset + n - 1) >> cluster_bits_;
    const uint64_t count =
        std::min<uint64_t>({last_cluster - cluster + 1, l2_entries - l2_index, kL2Batch});

    const uint64_t l2_offset = l1_index < l1_.size() ? (l1_[l1_index] & kOffsetMask) : 0;
    if (l2_offset == 0) {
      VL_TRY_STATUS(flush_run());
      // One empty L1 entry zeroes all clusters of the batch at once. With 64 KiB clusters, offset
      // 98304 and n = 150000, the batch is clusters 1 to 3 and ends at 4 * 65536 - 98304 = 163840,
      // so n is the limit.
      const uint64_t end = std::min<uint64_t>(n, ((cluster + count) << cluster_bits_) - offset);
      std::memset(buf.data() + done, 0, end - done);
      done = end;
      continue;
    }
    if (l2_offset % cluster_size != 0) {
      VL_TRY_STATUS(flush_run());
      return fail(ErrorKind::InvalidData, "qcow2: misaligned L2 table");
    }
    auto entries = std::span<uint8_t>(l2_raw).first(count * 8);
    VL_TRY_STATUS(read_exact_at(*file_, l2_offset + 8 * l2_index, entries));

    // Each piece ends at a cluster boundary or at the end of the request, which keeps entry i in
    // step with `done`. The offset w within the cluster can be nonzero only for the first piece of
    // the request.
    for (uint64_t i = 0; i < count && done < n; ++i) {
      const uint64_t pos = offset + done;
      const uint64_t w = pos & (cluster_size - 1);
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, cluster_size - w));
      const uint64_t entry = be64(entries.data() + 8 * i);
      if (entry & kCompressedBit) {
        VL_TRY_STATUS(flush_run());
        VL_TRY(auto cl, inflate_cluster(pos >> cluster_bits_, entry));
        std::memcpy(buf.data() + done, cl->data() + w, piece);
      } else {
        const uint64_t data = entry & kOffsetMask;
        // An entry without a data offset reads as zeros in either version; with the zero bit set
        // in version 3, any offset it still carries is ignored.
        if (data == 0 || (version_ >= 3 && (entry & kZeroBit))) {
          VL_TRY_STATUS(flush_run());
          std::memset(buf.data() + done, 0, piece);
        } else if (data % cluster_size != 0) {
          VL_TRY_STATUS(flush_run());
          return fail(ErrorKind::InvalidData, "qcow2: misaligned data cluster");
        } else if (run_len != 0 && run_file + run_len == data + w && run_dst + run_len == done) {
          run_len += piece;
        } else {
          VL_TRY_STATUS(flush_run());
          run_file = data + w;
          run_dst = done;
          run_len = piece;
        }
      }
      done += piece;
    }
  }
  // The last run has only been noted so far; without this read its part of the buffer would stay
  // unfilled.
  VL_TRY_STATUS(flush_run());
  return n;
}

}  // namespace

// Takes ownership of `file`, which must not be null. The checks run from the cheapest header
// fields to the L1 table, and nothing sized by the image is allocated before its size has been
// bounded.
Result<std::unique_ptr<BlockSource>> open_qcow2(std::unique_ptr<BlockSource> file, platform::Executor& executor) {
  const uint64_t file_len = file->len();
  if (file_len < 72) return fail(ErrorKind::InvalidData, "qcow2: file too small for a header");
  std::array<uint8_t, kHeaderBytes> h{};
  // A version 2 file may be shorter than the buffer; the bytes it lacks stay zero.
  VL_TRY_STATUS(read_exact_at(*file, 0, std::span(h).first(std::min<uint64_t>(file_len, kHeaderBytes))));
  if (!(h[0] == 0x51 && h[1] == 0x46 && h[2] == 0x49 && h[3] == 0xFB)) {
    return fail(ErrorKind::InvalidData, "qcow2: magic 'QFI\\xfb' missing");
  }
  const uint32_t version = be32(&h[4]);
  if (version != 2 && version != 3) {
    return fail(ErrorKind::NotSupported,
                fmt::format("qcow2: version {} is not supported (only QCOW2 v2/v3)", version));
  }
  // The reader fills absent clusters with zeros, which would be wrong data for an overlay whose
  // absent clusters live in its backing file.
  if (be64(&h[8]) != 0) {
    return fail(ErrorKind::NotSupported,
                "qcow2_backing_file_unsupported: this QCOW2 image is an overlay that needs its "
                "backing file; open the base image or flatten it (qemu-img convert) first");
  }
  const uint32_t cluster_bits = be32(&h[20]);
  // Clusters of 512 bytes to 2 MiB. The lower bound also keeps the cluster_bits - 8 used for
  // compressed entries above zero.
  if (cluster_bits < 9 || cluster_bits > 21) return fail(ErrorKind::InvalidData, "qcow2: invalid cluster size");
  const uint64_t virtual_size = be64(&h[24]);
  if (virtual_size > bytes::kMaxVirtualDiskBytes) {
    return fail(ErrorKind::InvalidData, "qcow2: implausible virtual size");
  }
  if (be32(&h[32]) != 0) {
    return fail(ErrorKind::NotSupported,
                "qcow2_encrypted_unsupported: encrypted QCOW2 images are not supported");
  }
  if (version == 3) {
    if (file_len < 104) return fail(ErrorKind::InvalidData, "qcow2: v3 header truncated");
    const uint64_t incompatible = be64(&h[72]);
    if (incompatible & kFeatureExternalData) {
      return fail(ErrorKind::NotSupported, "qcow2: images with an external data file are not supported");
    }
    if (incompatible & kFeatureExtendedL2) {
      return fail(ErrorKind::NotSupported, "qcow2: extended L2 entries (subclusters) are not supported");
    }
    // Bits 0 and 1 pass without a check. Bit 3 is judged below by the compression type itself.
    if (incompatible & kFeatureUnknownMask) {
      return fail(ErrorKind::NotSupported,
                  fmt::format("qcow2: unknown incompatible features {:#x}", incompatible));
    }
    // The bit alone is no reason to refuse: the type byte at 104 counts only if the file and the
    // stated header length both reach it, and type 0 is the deflate handled here.
    if ((incompatible & kFeatureCompressionType) && file_len > 104 && be32(&h[100]) >= 105 && h[104] != 0) {
      return fail(ErrorKind::NotSupported, "qcow2: zstd-compressed clusters are not supported");
    }
  }
  const uint32_t l1_size = be32(&h[36]);
  const uint64_t l1_offset = be64(&h[40]);
  // One L1 entry covers a full L2 table: 2^(cluster_bits - 3) entries of 2^cluster_bits bytes
  // each. For 64 KiB clusters that is 2^29 bytes, 512 MiB.
  const uint32_t l1_cover_bits = 2 * cluster_bits - 3;
  // Rounded up: a 1.25 GiB disk with 64 KiB clusters needs 3 entries. The table may state more
  // than that, but only the needed ones are checked against the file and loaded.
  const uint64_t needed = (virtual_size >> l1_cover_bits) +
                          ((virtual_size & ((1ULL << l1_cover_bits) - 1)) != 0 ? 1 : 0);
  if (l1_size < needed) return fail(ErrorKind::InvalidData, "qcow2: L1 table too small for the disk size");
  if (needed > kQcow2MaxL1Entries) return fail(ErrorKind::LimitExceeded, "qcow2: L1 table too large");
  const auto l1_end = checked_add(l1_offset, 8 * needed);
  if (!l1_end || *l1_end > file_len) {
    return fail(ErrorKind::InvalidData, "qcow2: L1 table extends past end of file");
  }
  std::vector<uint8_t> raw(static_cast<size_t>(8 * needed));
  VL_TRY_STATUS(read_exact_at(*file, l1_offset, raw));
  std::vector<uint64_t> l1(static_cast<size_t>(needed));
  for (size_t i = 0; i < l1.size(); ++i) l1[i] = be64(raw.data() + 8 * i);

  // Built before `file` is moved away, as the pointer is null afterwards.
  std::string description = "qcow2:" + file->description();
  return std::make_unique<Qcow2Source>(std::move(description), std::move(l1), std::move(file),
                                       virtual_size, cluster_bits, version, executor);
}

}  // namespace vl::storage
