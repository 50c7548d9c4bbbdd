/*
 * Opens fixed and dynamic VHD images and maps disk offsets to file offsets. open_vhd picks a
 * footer whose checksum holds, checks sizes and tables against the file length, and fills a
 * VhdSource that then owns the file. read_at cuts a request at the disk's end and either reads
 * straight through or calls read_dynamic, which goes from block table to sector bitmap to data for
 * each block touched. The read path divides by the block size and relies on the table lying inside
 * the file, so the checks at opening must stay ahead of it. Numbers in the image are big-endian.
 */
#include "storage/vhd.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "domain/bytes.h"
#include "storage/formats.h"

namespace vl::storage {
namespace {

std::unexpected<DomainError> invalid(std::string message) {
  return fail(ErrorKind::InvalidData, "vhd: " + std::move(message));
}

}  // namespace

// Adds up the bytes and inverts the sum, leaving out the four bytes at checksum_at where the
// stored value itself lies. Bytes 1 and 2 outside that field give ~3, or 0xFFFFFFFC. The footer
// keeps its checksum at 64 and the dynamic header at 36.
uint32_t vhd_checksum(std::span<const uint8_t> bytes, size_t checksum_at) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i >= checksum_at && i < checksum_at + 4) continue;
    sum += bytes[i];
  }
  return ~sum;
}

Result<std::unique_ptr<BlockSource>> open_vhd(std::unique_ptr<BlockSource> file) {
  const uint64_t f = file->len();
  if (f < kVhdFooterSize) return invalid("file too small for a footer");

  struct Candidate {
    uint64_t offset;
    size_t size;
  };
  // Tried in this order: the footer at the end, a footer one byte short at the end, then the copy
  // that dynamic disks keep at the start.
  std::vector<Candidate> candidates{{f - 512, 512}};
  if (f >= 1024) candidates.push_back({f - 511, 511});
  candidates.push_back({0, 512});

  std::array<uint8_t, kVhdFooterSize> footer{};
  bool cookie_seen = false;
  std::optional<uint64_t> footer_at;
  for (const auto& c : candidates) {
    // Clearing matters for the 511-byte candidate: its missing last byte must count as 0 in the
    // checksum and not be left over from the candidate before.
    footer.fill(0);
    if (!read_exact_at(*file, c.offset, std::span(footer).first(c.size))) continue;
    if (std::memcmp(footer.data(), "conectix", 8) != 0) continue;
    // Remembered so that the final error can tell a damaged footer from a file that is no VHD.
    cookie_seen = true;
    if (be32(footer.data() + 64) == vhd_checksum(footer, 64)) {
      footer_at = c.offset;
      break;
    }
  }
  if (!footer_at) {
    return invalid(cookie_seen ? "footer checksum mismatch (all copies)" : "footer signature 'conectix' not found");
  }

  auto vhd = std::unique_ptr<VhdSource>(new VhdSource());
  vhd->description_ = "vhd:" + file->description();
  vhd->size_ = be64(footer.data() + 48);
  const uint32_t disk_type = be32(footer.data() + 60);
  // The size is judged only for the two types that can be opened, so that a differencing or
  // unknown type gets its own error below whatever its size field holds.
  if ((disk_type == 2 || disk_type == 3) && vhd->size_ > kVhdMaxVirtualSize) {
    return fail(ErrorKind::LimitExceeded,
                "vhd: virtual disk size " + std::to_string(vhd->size_) + " exceeds the 64 TiB limit");
  }
  // An empty virtual disk is a damaged size field, not a disk to scan.
  if ((disk_type == 2 || disk_type == 3) && vhd->size_ == 0) return invalid("virtual disk size is 0");
  switch (disk_type) {
    case 2: {
      // Data of a fixed disk starts at file offset 0 and must end before the footer. In a file of
      // 10,486,272 bytes the footer is at 10,485,760, which is the largest size accepted.
      const uint64_t data_area = *footer_at == 0 ? f : *footer_at;
      if (data_area < vhd->size_) return invalid("fixed disk size exceeds the file length");
      vhd->kind_ = VhdSource::Kind::Fixed;
      break;
    }
    case 3: {
      const uint64_t h = be64(footer.data() + 16);
      // The first half keeps h + kVhdDynamicHeaderSize from wrapping around, which would let a
      // huge offset pass the second half.
      if (h > std::numeric_limits<uint64_t>::max() - kVhdDynamicHeaderSize || h + kVhdDynamicHeaderSize > f) {
        return invalid("dynamic header offset out of range");
      }
      std::array<uint8_t, kVhdDynamicHeaderSize> header{};
      VL_TRY_STATUS(read_exact_at(*file, h, header));
      if (std::memcmp(header.data(), "cxsparse", 8) != 0) return invalid("dynamic header signature 'cxsparse' missing");
      if (be32(header.data() + 36) != vhd_checksum(header, 36)) return invalid("dynamic header checksum mismatch");
      const uint64_t table = be64(header.data() + 16);
      const uint32_t entries = be32(header.data() + 28);
      const uint64_t block = be32(header.data() + 32);
      if (block < 512 || block > kVhdMaxBlockSize || (block & (block - 1)) != 0) return invalid("invalid block size");
      // Rounds up, since a partly used last block needs an entry too: 5 MiB in blocks of 2 MiB
      // needs 3.
      const uint64_t needed = vhd->size_ / block + (vhd->size_ % block != 0 ? 1 : 0);
      if (entries < needed) return invalid("BAT too small for the disk size");
      // Widened before multiplying, because four times a large 32-bit entry count does not fit in
      // 32 bits.
      const uint64_t bat_bytes = uint64_t{4} * entries;
      if (table > std::numeric_limits<uint64_t>::max() - bat_bytes || table + bat_bytes > f) {
        return invalid("BAT extends past end of file");
      }
      vhd->kind_ = VhdSource::Kind::Dynamic;
      vhd->max_table_entries_ = entries;
      vhd->bat_offset_ = table;
      vhd->bat_bytes_ = bat_bytes;
      vhd->header_offset_ = h;
      vhd->block_size_ = block;
      // One bit per sector, rounded up to bytes and then to whole sectors. A 2 MiB block has 4096
      // sectors and a bitmap of 512 bytes; a 512-byte block needs one byte but still takes up 512.
      const uint64_t bitmap_bytes = (block / 512 + 7) / 8;
      vhd->bitmap_size_ = (bitmap_bytes + 511) / 512 * 512;
      break;
    }
    case 4:
      return fail(ErrorKind::NotSupported,
                  "vhd_differencing_unsupported: differencing VHD needs its parent disk; open the parent or merge "
                  "the chain first");
    default:
      return invalid("unknown disk type " + std::to_string(disk_type));
  }
  // Moved last, because the checks above still read through file.
  vhd->file_ = std::move(file);
  return std::unique_ptr<BlockSource>(std::move(vhd));
}

Result<size_t> VhdSource::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (offset >= size_) return size_t{0};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size_ - offset, buf.size()));
  auto out = buf.first(n);
  if (kind_ == Kind::Fixed) {
    VL_TRY_STATUS(read_exact_at(*file_, offset, out));
    return n;
  }
  VL_TRY_STATUS(read_dynamic(offset, out));
  return n;
}

// Handles one block per turn, so a request across a block boundary looks up each block's table
// entry separately. Entries are read from the file each time and not kept.
Status VhdSource::read_dynamic(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  std::vector<uint8_t> bitmap;
  while (done < out.size()) {
    const uint64_t p = offset + done;
    const uint64_t k = p / block_size_;
    const uint64_t q = p % block_size_;
    if (k >= max_table_entries_) return fail(ErrorKind::InvalidData, "vhd: block index beyond BAT");
    std::array<uint8_t, 4> entry_bytes{};
    if (auto r = read_exact_at(*file_, bat_offset_ + 4 * k, entry_bytes); !r) return r;
    const size_t m = static_cast<size_t>(std::min<uint64_t>(out.size() - done, block_size_ - q));
    auto piece = out.subspan(done, m);
    const uint32_t entry = be32(entry_bytes.data());
    if (entry == kVhdUnallocated) {
      std::fill(piece.begin(), piece.end(), uint8_t{0});
      done += m;
      continue;
    }
    // The entry counts 512-byte sectors and points at the bitmap; the data follows it. The product
    // needs 64 bits.
    const uint64_t w = uint64_t{entry} * 512;
    const uint64_t data_start = w + bitmap_size_;
    // A block lies after the footer copy and never over the dynamic header or the BAT.
    const uint64_t block_end = data_start + block_size_;
    auto overlaps = [&](uint64_t start, uint64_t len) { return w < start + len && block_end > start; };
    if (w < 512 || overlaps(header_offset_, kVhdDynamicHeaderSize) || overlaps(bat_offset_, bat_bytes_)) {
      return fail(ErrorKind::InvalidData, "vhd: block " + std::to_string(k) + " (disk offset " +
                                              std::to_string(k * block_size_) + ") points at file offset " +
                                              std::to_string(w) + ", inside the image's own headers or tables");
    }
    // One bitmap byte covers 8 sectors, or 4096 bytes, so only the bytes for this piece are read.
    // With q = 6144 and m = 4096 these are bytes 1 and 2.
    const uint64_t first_byte = q / 4096;
    const uint64_t last_byte = (q + m - 1) / 4096;
    bitmap.assign(static_cast<size_t>(last_byte - first_byte + 1), 0);
    if (auto r = read_exact_at(*file_, w + first_byte, bitmap); !r) return r;
    // The highest bit stands for the lowest sector: sector 12 is in byte 1 under a shift of 7 - 4
    // = 3. Subtracting first_byte is needed because bitmap starts there.
    auto bit = [&](uint64_t sector) {
      const uint64_t byte = sector / 8 - first_byte;
      return (bitmap[static_cast<size_t>(byte)] >> (7 - sector % 8)) & 1;
    };
    uint64_t pos = q;  // block offset of the run's start
    const uint64_t end = q + m;
    while (pos < end) {
      const uint64_t sector = pos / 512;
      const int present = bit(sector);
      // Neighbouring sectors in the same state are joined into one read or one fill. The first
      // step ends at a sector boundary, as pos may start inside a sector. Testing run_end < end
      // first keeps bit() within the bytes loaded.
      uint64_t run_end = std::min(end, (sector + 1) * 512);
      while (run_end < end && bit(run_end / 512) == present) run_end = std::min(end, run_end + 512);
      auto run = piece.subspan(static_cast<size_t>(pos - q), static_cast<size_t>(run_end - pos));
      if (present) {
        if (auto r = read_exact_at(*file_, data_start + pos, run); !r) return r;
      } else {
        // A sector whose bit is clear reads as zeros, whatever the file holds at its place.
        std::fill(run.begin(), run.end(), uint8_t{0});
      }
      pos = run_end;
    }
    done += m;
  }
  return {};
}

}  // namespace vl::storage
