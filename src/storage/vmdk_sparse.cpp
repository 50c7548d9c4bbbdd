/*
 * Opens one sparse VMDK extent and serves byte reads from it. Opening checks the header, takes the
 * directory location from the footer when the header defers it, refuses child disks and bad
 * geometry, and loads the grain directories. A read then turns a byte position into a grain, the
 * grain into a directory slot and table index, and the table entry into a file sector. Plain
 * grains are read straight into the caller's buffer, neighbouring ones together. Compressed grains
 * come from the one-grain cache, from the decode-ahead, or from decoding on the spot; the cache is
 * shared between const reads under cache_mu_.
 */
#include "storage/vmdk_sparse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "domain/text.h"
#include "storage/container_bytes.h"
#include "storage/deflate.h"

namespace vl::storage {
namespace {

using bytes::le16;
using bytes::le32;
using bytes::le64;

constexpr uint64_t kSector = 512;
// A directory offset with all bits set is no position: it says that the footer holds the real one.
constexpr uint64_t kStreamGdFromFooter = ~0ULL;
// 2^55 sectors of 512 bytes are 2^64 bytes, so any sector offset below this can be multiplied by
// kSector without wrapping.
constexpr uint64_t kMaxSectorOffset = 1ULL << 55;
constexpr uint64_t kMaxGrainSectors = 2048;
constexpr uint64_t kMaxGrainTableEntries = 8192;
// Eight bytes of starting sector and four bytes of compressed size, in front of the data of a
// compressed grain.
constexpr size_t kMarkerBytes = 12;
// Grain table entries read in one go while walking a request (16 KiB).
constexpr uint64_t kGtBatch = 4096;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Goes through the text line by line and stops at the first parentCID that names a parent. Lines
// without '=' are passed over, and text with no parentCID counts as having no parent.
bool vmdk_descriptor_has_parent(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    if (key.size() != 9) continue;
    std::string lower(key);
    for (char& c : lower) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    if (lower != "parentcid") continue;
    std::string_view value = trim(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    // Eight f's in either case mean no parent. Anything else, an empty or shorter value such as
    // "ffff" included, counts as a parent.
    const bool none = value.size() == 8 && std::all_of(value.begin(), value.end(),
                                                        [](char c) { return c == 'f' || c == 'F'; });
    if (!none) return true;
  }
  return false;
}

// Checks the magic and the version and copies the other fields as they stand, so callers must
// check ranges before calculating with them. The header and the stream footer share this layout.
Result<VmdkSparseHeader> decode_vmdk_sparse_header(std::span<const uint8_t> b) {
  if (b.size() < 512 || !bytes::equal(b.data(), "KDMV", 4)) {
    return fail(ErrorKind::InvalidData, "vmdk: sparse header magic 'KDMV' missing");
  }
  const uint32_t version = le32(&b[4]);
  if (version < 1 || version > 3) {
    return fail(ErrorKind::NotSupported, fmt::format("vmdk: sparse extent version {} is not supported", version));
  }
  VmdkSparseHeader h;
  h.flags = le32(&b[8]);
  h.capacity = le64(&b[12]);
  h.grain_size = le64(&b[20]);
  h.descriptor_offset = le64(&b[28]);
  h.descriptor_size = le64(&b[36]);
  h.grain_table_entries = le32(&b[44]);
  h.redundant_gd_offset = le64(&b[48]);
  h.gd_offset = le64(&b[56]);
  h.compression = le16(&b[77]);
  return h;
}

Result<std::vector<uint32_t>> read_vmdk_grain_directory(const BlockSource& file, uint64_t offset_sectors,
                                                        uint64_t count) {
  if (offset_sectors >= kMaxSectorOffset) return fail(ErrorKind::InvalidData, "vmdk: GD offset overflow");
  // The range is checked before the buffer is allocated, so a count that does not fit in the file
  // costs no memory.
  const auto end = checked_add(offset_sectors * kSector, 4 * count);
  if (!end || *end > file.len()) {
    return fail(ErrorKind::InvalidData, "vmdk: grain directory extends past end of file");
  }
  std::vector<uint8_t> raw(static_cast<size_t>(4 * count));
  VL_TRY_STATUS(read_exact_at(file, offset_sectors * kSector, raw));
  std::vector<uint32_t> gd(static_cast<size_t>(count));
  for (size_t i = 0; i < gd.size(); ++i) gd[i] = le32(raw.data() + 4 * i);
  return gd;
}

Result<std::unique_ptr<VmdkSparseExtent>> read_vmdk_sparse_header(std::unique_ptr<BlockSource> file,
                                                                  platform::Executor& executor) {
  const uint64_t file_len = file->len();
  if (file_len < 512) return fail(ErrorKind::InvalidData, "vmdk: file too small for a sparse header");
  std::array<uint8_t, 512> raw;
  VL_TRY_STATUS(read_exact_at(*file, 0, raw));
  VL_TRY(auto decoded, decode_vmdk_sparse_header(raw));
  VmdkSparseHeader h = decoded;

  if (h.gd_offset == kStreamGdFromFooter) {
    // 1536 bytes hold the header and the last two sectors, so the footer read below cannot land on
    // the header itself.
    if (file_len < 1536) return fail(ErrorKind::InvalidData, "vmdk: stream footer missing");
    std::array<uint8_t, 512> foot_raw;
    // The footer is the last sector but one: in a file of 10240 bytes it starts at 9216.
    VL_TRY_STATUS(read_exact_at(*file, file_len - 1024, foot_raw));
    auto footer = decode_vmdk_sparse_header(foot_raw);
    if (!footer) return fail(ErrorKind::InvalidData, "vmdk: stream-optimized footer not found");
    if (footer->gd_offset == kStreamGdFromFooter) {
      return fail(ErrorKind::InvalidData, "vmdk: footer has no grain directory");
    }
    h.gd_offset = footer->gd_offset;
    h.redundant_gd_offset = footer->redundant_gd_offset;
    // The footer's flags replace the header's, except that a compressed bit set in the header
    // stays set. Capacity, grain size and compression method still come from the header.
    h.flags = footer->flags | (h.flags & kVmdkFlagCompressed);
  }

  // A child disk is refused here, before the geometry checks, so that it gets its own message. A
  // descriptor that is absent, too long or unreadable does not stop the open.
  if (h.descriptor_size >= 1 && h.descriptor_size <= kVmdkMaxEmbeddedDescriptorSectors &&
      h.descriptor_offset < kMaxSectorOffset) {
    const uint64_t start = h.descriptor_offset * kSector;
    const uint64_t size = h.descriptor_size * kSector;
    if (start + size <= file_len) {
      std::string text(static_cast<size_t>(size), '\0');
      auto span = std::span(reinterpret_cast<uint8_t*>(text.data()), text.size());
      if (read_exact_at(*file, start, span)) {
        // The text fills whole sectors, so the NUL padding has to go before parsing. Left on a
        // last line "parentCID=ffffffff" it would make the value longer than eight characters, and
        // the disk would pass for a child.
        text = utf8_lossy(text);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        if (vmdk_descriptor_has_parent(text)) return fail(ErrorKind::NotSupported, kVmdkDifferencingUnsupported);
      }
    }
  }

  // The last test admits powers of two: 128 & 127 is 0, while 96 & 95 is 64.
  if (h.grain_size == 0 || h.grain_size > kMaxGrainSectors || (h.grain_size & (h.grain_size - 1)) != 0) {
    return fail(ErrorKind::InvalidData, "vmdk: invalid grain size");
  }
  if (h.grain_table_entries < 1 || h.grain_table_entries > kMaxGrainTableEntries) {
    return fail(ErrorKind::InvalidData, "vmdk: invalid grain table size");
  }
  // The first comparison keeps the product in the second from wrapping.
  if (h.capacity >= kMaxSectorOffset || h.capacity * kSector > bytes::kMaxVirtualDiskBytes) {
    return fail(ErrorKind::InvalidData, "vmdk: implausible capacity");
  }
  const bool compressed = (h.flags & kVmdkFlagCompressed) != 0;
  if (compressed && h.compression != 1) {
    return fail(ErrorKind::NotSupported,
                fmt::format("vmdk: compression algorithm {} is not supported", h.compression));
  }
  const uint64_t capacity = h.capacity * kSector;
  const uint64_t grain_bytes = h.grain_size * kSector;
  // Both divisions round up so that a partial grain or table still gets an entry. With 100000
  // sectors, 128-sector grains and 512 entries per table, 781.25 grains become 782 and need 2
  // directory entries.
  const uint64_t grains = (capacity + grain_bytes - 1) / grain_bytes;
  const uint64_t gd_entries = (grains + h.grain_table_entries - 1) / h.grain_table_entries;
  if (gd_entries > kVmdkMaxGrainDirectoryEntries) {
    return fail(ErrorKind::LimitExceeded, "vmdk: grain directory too large");
  }

  std::optional<std::vector<uint32_t>> redundant;
  // A redundant directory that cannot be read is dropped without an error, since the main one may
  // be enough.
  if ((h.flags & kVmdkFlagRedundantGd) && h.redundant_gd_offset != 0) {
    if (auto r = read_vmdk_grain_directory(*file, h.redundant_gd_offset, gd_entries)) redundant = std::move(*r);
  }
  std::vector<uint32_t> gd;
  if (auto r = read_vmdk_grain_directory(*file, h.gd_offset, gd_entries)) {
    gd = std::move(*r);
  } else if (redundant) {
    // The copy stands in for the main directory; if neither can be read, the main one's error is
    // returned.
    gd = *redundant;
  } else {
    return fail(r.error());
  }
  return std::make_unique<VmdkSparseExtent>(std::move(gd), std::move(redundant), std::move(file), capacity,
                                            grain_bytes, h.grain_table_entries, compressed,
                                            (h.flags & kVmdkFlagZeroedGrainEntries) != 0, executor);
}

// Collects the table's position from both directories and reads from the first that works. The
// second is tried when reading the first fails; their contents are not compared.
Status VmdkSparseExtent::read_table_entries(uint64_t d, uint64_t t, std::span<uint8_t> out) const {
  const uint64_t file_len = file_->len();
  std::array<uint64_t, 2> candidates{};
  size_t count = 0;
  bool any_nonzero = false;
  for (const auto* dir : {&gd_, redundant_gd_ ? &*redundant_gd_ : nullptr}) {
    if (dir == nullptr || d >= dir->size() || (*dir)[d] == 0) continue;
    any_nonzero = true;
    // Widened before multiplying: in 32 bits the product would wrap from sector 8388608 (4 GiB)
    // on.
    const uint64_t table = uint64_t{(*dir)[d]} * kSector;
    if (table + 4 * grain_table_entries_ > file_len) continue;
    if (count == 1 && candidates[0] == table) continue;
    candidates[count++] = table;
  }
  // An entry of 0 in both directories is a hole and reads as zeros. A nonzero entry whose table
  // does not fit in the file is damage and must not pass for a hole.
  if (count == 0) {
    if (any_nonzero) return fail(ErrorKind::InvalidData, "vmdk: grain table outside the file");
    std::memset(out.data(), 0, out.size());  // no table: every entry 0
    return {};
  }
  Status last;
  for (size_t i = 0; i < count; ++i) {
    last = read_exact_at(*file_, candidates[i] + 4 * t, out);
    if (last) return last;
  }
  return last;
}

Result<std::shared_ptr<const std::vector<uint8_t>>> VmdkSparseExtent::inflate_grain(uint64_t g,
                                                                                     uint64_t sector) const {
  {
    // Held for the lookup and again for the store, not while decoding, so a slow grain does not
    // block other readers. The shared pointer keeps a grain alive for its reader after the cache
    // has moved on.
    std::lock_guard lock(cache_mu_);
    if (cache_.bytes && cache_.index == g) return cache_.bytes;
  }
  Result<std::shared_ptr<const std::vector<uint8_t>>> shared = ahead_.take(g, sector);
  if (*shared == nullptr) shared = decode_grain(g, sector);
  if (!shared) return shared;
  std::lock_guard lock(cache_mu_);
  cache_ = Grain{g, *shared};
  return shared;
}

void VmdkSparseExtent::schedule_ahead(uint64_t pos) const {
  const uint64_t first = pos / grain_bytes_;
  const uint64_t grains = (capacity_ + grain_bytes_ - 1) / grain_bytes_;
  const uint64_t end = std::min(grains, first + ahead_.window_units());
  std::array<uint8_t, kGtBatch * 4> gt_raw;
  uint64_t g = ahead_.begin_schedule(first);
  while (g < end) {
    const uint64_t d = g / grain_table_entries_;
    const uint64_t t = g % grain_table_entries_;
    // A batch ends at the window, at the end of the table or at the buffer size, whichever comes
    // first. With 512 entries per table, grain 1000 is index 488 of slot 1, so at most 24 entries
    // are read.
    const uint64_t count = std::min<uint64_t>({end - g, grain_table_entries_ - t, kGtBatch});
    auto entries = std::span<uint8_t>(gt_raw).first(count * 4);
    // Damage is left to the reader, which meets it where it always did.
    if (!read_table_entries(d, t, entries)) break;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t s = le32(entries.data() + 4 * i);
      if (s == 1 && zeroed_grain_entries_) s = 0;
      if (s == 0) continue;
      const uint64_t gi = g + i;
      // The task runs on the extent itself, so it takes no part in the cache and needs no
      // cache_mu_. file_ is declared before ahead_ and therefore outlives it on destruction.
      if (!ahead_.submit(gi, s, [this, gi, s] { return decode_grain(gi, s); })) {
        ahead_.end_schedule(gi);
        return;
      }
    }
    g += count;
  }
  // end_schedule gets the first grain not handled: the start of the batch whose table failed, or
  // the end of the walk. A refused submit passes that grain instead.
  ahead_.end_schedule(g);
}

Result<std::shared_ptr<const std::vector<uint8_t>>> VmdkSparseExtent::decode_grain(uint64_t g,
                                                                                    uint64_t sector) const {
  std::array<uint8_t, kMarkerBytes> marker;
  VL_TRY_STATUS(read_exact_at(*file_, sector * kSector, marker));
  // The marker counts in sectors: grain 3 of 128 sectors must say 384. A table entry that points
  // at another grain's data is caught here.
  if (le64(marker.data()) != g * (grain_bytes_ / kSector)) {
    return fail(ErrorKind::InvalidData, "vmdk: grain marker LBA mismatch");
  }
  const uint32_t size = le32(marker.data() + 8);
  // Bounds the allocation below: for a 64 KiB grain at most 135168 bytes.
  if (size == 0 || size > 2 * grain_bytes_ + 4096) {
    return fail(ErrorKind::InvalidData, "vmdk: implausible compressed grain size");
  }
  std::vector<uint8_t> compressed(size);
  VL_TRY_STATUS(read_exact_at(*file_, sector * kSector + kMarkerBytes, compressed));
  // The last grain ends at the capacity. With 51200000 bytes and 64 KiB grains, grain 781 holds
  // 16384 bytes.
  auto out = std::make_shared<std::vector<uint8_t>>(
      static_cast<size_t>(std::min(grain_bytes_, capacity_ - g * grain_bytes_)));
  // Grains carry the zlib wrapper; data without it is read as raw DEFLATE. A stream with the
  // wrapper that fails (a bad checksum among them) is damaged and not tried again as raw data.
  auto inflated = inflate_deflate_block(compressed, *out, true);
  if (!inflated && !starts_with_zlib_header(compressed)) inflated = inflate_deflate_block(compressed, *out, false);
  if (!inflated) return fail(inflated.error());
  // The buffer starts zeroed, so a short result would otherwise pass its missing tail off as
  // zeros.
  if (*inflated != out->size()) {
    return fail(ErrorKind::InvalidData,
                fmt::format("vmdk: compressed grain {} inflates to {} of {} bytes", g, *inflated, out->size()));
  }
  return std::shared_ptr<const std::vector<uint8_t>>(std::move(out));
}

Status VmdkSparseExtent::read(uint64_t pos, std::span<uint8_t> piece) const {
  std::array<uint8_t, kGtBatch * 4> gt_raw;
  // A run is a stretch of plain data, adjacent both in the file and in `piece`, that has been
  // noted but not read yet. flush_run reads it, and must be called before any successful return.
  uint64_t run_file = 0;
  size_t run_dst = 0;
  size_t run_len = 0;
  auto flush_run = [&]() -> Status {
    if (run_len == 0) return {};
    auto st = read_exact_at(*file_, run_file, piece.subspan(run_dst, run_len));
    run_len = 0;
    return st;
  };

  const size_t m = piece.size();
  if (compressed_ && ahead_.note_read(pos, m)) schedule_ahead(pos);
  size_t done = 0;
  while (done < m) {
    const uint64_t r = pos + done;
    if (r >= capacity_) {
      if (auto st = flush_run(); !st) return st;
      std::memset(piece.data() + done, 0, m - done);
      return {};
    }
    const uint64_t g = r / grain_bytes_;
    const uint64_t d = g / grain_table_entries_;
    const uint64_t t = g % grain_table_entries_;
    const uint64_t end = std::min<uint64_t>(pos + m, capacity_);
    const uint64_t last_g = (end - 1) / grain_bytes_;
    // Table entries needed for the rest of the request, within one table and one buffer. Reading
    // 10000 bytes at 60000 with 64 KiB grains touches grains 0 and 1, so two entries.
    const uint64_t count = std::min<uint64_t>({last_g - g + 1, grain_table_entries_ - t, kGtBatch});
    auto entries = std::span<uint8_t>(gt_raw).first(count * 4);
    if (auto st = read_table_entries(d, t, entries); !st) {
      // The data in front of the bad table is read first, and if that read fails, its error is the
      // one returned.
      if (auto fst = flush_run(); !fst) return fst;
      return st;
    }
    for (uint64_t i = 0; i < count && done < m; ++i) {
      const uint64_t rr = pos + done;
      if (rr >= capacity_) break;
      const uint64_t gi = rr / grain_bytes_;
      const uint64_t u = rr % grain_bytes_;
      // Stops at the end of the grain, so entry i stays in step with grain g + i. In the example
      // above the pieces are 5536 and 4464 bytes.
      const size_t len = static_cast<size_t>(std::min<uint64_t>({m - done, grain_bytes_ - u, capacity_ - rr}));
      uint64_t s = le32(entries.data() + 4 * i);
      if (s == 1 && zeroed_grain_entries_) s = 0;
      if (s == 0) {
        if (auto st = flush_run(); !st) return st;
        std::memset(piece.data() + done, 0, len);
      } else if (compressed_) {
        if (auto st = flush_run(); !st) return st;
        VL_TRY(auto grain, inflate_grain(gi, s));
        std::memcpy(piece.data() + done, grain->data() + u, len);
      } else {
        const uint64_t at = s * kSector + u;
        // Grains stored one after another become one read: a 64 KiB grain at sector 128 ends at
        // byte 131072, where sector 256 begins.
        if (run_len != 0 && run_file + run_len == at && run_dst + run_len == done) {
          run_len += len;
        } else {
          if (auto st = flush_run(); !st) return st;
          run_file = at;
          run_dst = done;
          run_len = len;
        }
      }
      done += len;
    }
  }
  return flush_run();
}

Status read_vmdk_grains(const VmdkSparseExtent& extent, uint64_t pos, std::span<uint8_t> piece) {
  return extent.read(pos, piece);
}

}  // namespace vl::storage
