/*
 * Opens a VHDX image and serves reads of its virtual disk, applying pending log writes in memory
 * while the file itself stays unchanged. open_vhdx_cancellable works in a fixed order: identifier,
 * current header, log replay, then region table, metadata and size checks. Replay comes before the
 * tables because the log may hold newer bytes for them, so from there on reads go through
 * VhdxContainer, which merges file and log. The resulting VhdxSource looks up a block table entry
 * for each block it touches and returns zeros or container bytes.
 */
#include "storage/vhdx.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "storage/container_bytes.h"
#include "storage/crc32c.h"

namespace vl::storage {
namespace {

using bytes::le16;
using bytes::le32;
using bytes::le64;

constexpr uint64_t kMiB = 1'048'576;
// Equals the end of the second region table, 262144 + 65536 = 327680, so both headers and both
// region tables lie inside a file that passes this minimum.
constexpr uint64_t kMinFileBytes = 5 * 65'536;
constexpr uint64_t kHeader1 = 65'536;
constexpr uint64_t kHeader2 = 131'072;
constexpr size_t kHeaderBytes = 4096;
constexpr uint64_t kRegionTable1 = 196'608;
constexpr uint64_t kRegionTable2 = 262'144;
constexpr size_t kRegionTableBytes = 65'536;
constexpr uint32_t kMaxRegionEntries = 2047;
constexpr size_t kMaxMetadataTableBytes = 65'536;
constexpr uint32_t kMaxMetadataEntries = 2047;
constexpr uint64_t kMinBlockSize = kMiB;
constexpr uint64_t kMaxBlockSize = 256 * kMiB;

// GUIDs in their on-disk (Windows) byte order, from their text form.
constexpr VhdxGuid guid(const char (&t)[37]) {
  // Setting bit 0x20 turns an upper-case letter into lower case, so both cases decode alike.
  auto hex = [](char c) -> uint8_t {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  auto byte_at = [&](int i) -> uint8_t { return static_cast<uint8_t>(hex(t[i]) << 4 | hex(t[i + 1])); };
  // Text positions of the bytes in disk order. The first three groups are stored little-endian and
  // the rest as written, so "2DC27766-F623-4200-9D64..." becomes 66 77 C2 2D 23 F6 00 42 9D 64 and
  // so on.
  constexpr int order[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
  VhdxGuid g{};
  for (size_t i = 0; i < 16; ++i) g[i] = byte_at(order[i]);
  return g;
}

constexpr VhdxGuid kBatRegion = guid("2DC27766-F623-4200-9D64-115E9BFD4A08");
constexpr VhdxGuid kMetadataRegion = guid("8B7CA206-4790-4B9A-B8FE-575F050F886E");
constexpr VhdxGuid kFileParameters = guid("CAA16737-FA36-4D43-B3B6-33F0AA44E76B");
constexpr VhdxGuid kVirtualDiskSize = guid("2FA54224-CD1B-4876-B211-5DBED83BF4B8");
constexpr VhdxGuid kLogicalSectorSize = guid("8141BF1D-A96F-4709-BA47-F233A8FAAB5F");
constexpr VhdxGuid kPhysicalSectorSize = guid("CDA348C7-445D-4471-9CC9-E9885251C556");
constexpr VhdxGuid kParentLocator = guid("A8D35F2D-B30B-454D-ABF7-D3D84834AB0C");
constexpr VhdxGuid kPage83Data = guid("BECA12AB-B2E6-4523-93EF-C309E000C746");

bool same(const uint8_t* p, const VhdxGuid& g) { return std::memcmp(p, g.data(), 16) == 0; }

// The image file as the reader sees it: the file, zeros past its end up to the container
// length, and the replayed log writes on top. The writes are flattened once, in replay
// order, into non-overlapping pieces, so a read costs a lookup rather than a walk over
// every write.
class VhdxContainer {
 public:
  VhdxContainer(std::unique_ptr<BlockSource> file, VhdxLogReplay replay)
      : writes_(std::move(replay.writes)), file_(std::move(file)), length_(replay.container_length) {
    // Later writes are laid over earlier ones, so the replay order must be kept. Empty writes are
    // skipped because lay needs start < end, and a write with a length but no data stands for
    // zeros.
    for (const auto& w : writes_) {
      if (w.length > 0) lay(w.file_offset, w.file_offset + w.length, w.data.empty() ? nullptr : w.data.data());
    }
  }

  const BlockSource& file() const { return *file_; }

  // Builds the result in layers: file bytes, zeros past the end of the file, then log pieces,
  // which must come last because they replace what the file holds. A range that passes the
  // container length is refused before buf is touched.
  [[nodiscard]] Status read_bounded(uint64_t offset, std::span<uint8_t> buf) const {
    const auto end = checked_add(offset, buf.size());
    if (!end) return fail(ErrorKind::InvalidData, "vhdx: offset overflow");
    if (*end > length_) return fail(ErrorKind::SourceReadError, "vhdx: read past end of container");
    const uint64_t file_len = file_->len();
    // With a 1000-byte file and a 2000-byte container, a 200-byte read at 900 takes 100 bytes from
    // the file and zeros for the other 100.
    const size_t in_file = offset >= file_len ? 0 : static_cast<size_t>(std::min<uint64_t>(buf.size(), file_len - offset));
    if (in_file > 0) {
      if (auto st = read_exact_at(*file_, offset, buf.first(in_file)); !st) return st;
    }
    std::memset(buf.data() + in_file, 0, buf.size() - in_file);
    // upper_bound gives the first piece starting after offset, so the one before it must be looked
    // at too, as it may reach into the range.
    auto it = pieces_.upper_bound(offset);
    if (it != pieces_.begin() && std::prev(it)->second.end > offset) --it;
    for (; it != pieces_.end() && it->first < *end; ++it) {
      const uint64_t a = std::max(offset, it->first);
      const uint64_t b = std::min(*end, it->second.end);
      uint8_t* dst = buf.data() + (a - offset);
      if (it->second.data == nullptr) {
        std::memset(dst, 0, b - a);
      } else {
        std::memcpy(dst, it->second.data + (a - it->first), b - a);
      }
    }
    return {};
  }

  uint64_t length() const { return length_; }

 private:
  struct Piece {
    uint64_t end = 0;
    const uint8_t* data = nullptr;  // nothing: zeros
  };

  // Lays [start, end) over what is there, cutting the pieces it covers.
  void lay(uint64_t start, uint64_t end, const uint8_t* data) {
    // As in read_bounded, the piece before the first match may reach past start and has to be cut
    // as well.
    auto it = pieces_.lower_bound(start);
    if (it != pieces_.begin() && std::prev(it)->second.end > start) --it;
    // Remainders are set aside because the left one reuses the key of the piece about to be
    // erased. Laying [40, 60) over [0, 100) keeps [0, 40) and [60, 100), the latter with its data
    // pointer moved on by 60.
    std::vector<std::pair<uint64_t, Piece>> kept;
    while (it != pieces_.end() && it->first < end) {
      const uint64_t s = it->first;
      const Piece p = it->second;
      if (s < start) kept.push_back({s, Piece{start, p.data}});
      if (p.end > end) kept.push_back({end, Piece{p.end, p.data ? p.data + (end - s) : nullptr}});
      it = pieces_.erase(it);
    }
    for (const auto& k : kept) pieces_.insert(k);
    pieces_[start] = Piece{end, data};
  }

  // Moving the container moves this vector without relocating its elements, so the pointers in
  // pieces_ stay valid. A copy would break them, and the unique_ptr below rules one out.
  std::vector<ReplayedWrite> writes_;  // owns the bytes the pieces point into
  std::map<uint64_t, Piece> pieces_;
  std::unique_ptr<BlockSource> file_;
  uint64_t length_;
};

// Fills the whole buffer from the container view (file, zeros past its end, replayed
// writes on top), or fails.
[[nodiscard]] Status read_vhdx_bounded(const VhdxContainer& c, uint64_t offset, std::span<uint8_t> buf) {
  return c.read_bounded(offset, buf);
}

// The virtual disk over a container. It does not check its constructor arguments: block size and
// chunk ratio must be non-zero, as read_at divides by both, and open_vhdx_cancellable sees to
// that.
class VhdxSource final : public BlockSource {
 public:
  VhdxSource(VhdxContainer container, std::string description, uint64_t virtual_size, uint64_t block_size,
             uint64_t chunk_ratio, uint64_t bat_offset, uint64_t bat_entries, uint32_t logical_sector,
             std::vector<std::pair<uint64_t, uint64_t>> metadata)
      : container_(std::move(container)),
        description_(std::move(description)),
        virtual_size_(virtual_size),
        block_size_(block_size),
        chunk_ratio_(chunk_ratio),
        bat_offset_(bat_offset),
        bat_entries_(bat_entries),
        logical_sector_(logical_sector),
        metadata_(std::move(metadata)) {}

  std::string description() const override { return description_; }
  uint64_t len() const override { return virtual_size_; }
  uint32_t sector_size() const override { return logical_sector_; }

  [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (offset >= virtual_size_) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), virtual_size_ - offset));
    size_t done = 0;
    while (done < n) {
      const uint64_t p = offset + done;
      const uint64_t b = p / block_size_;
      const uint64_t w = p % block_size_;
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, block_size_ - w));
      auto out = buf.subspan(done, piece);
      // The table has one extra entry after every chunk_ratio payload entries, and this steps over
      // them. With a ratio of 128, block 127 is at index 127 but block 128 is at index 129.
      const uint64_t index = b + b / chunk_ratio_;
      if (index >= bat_entries_) return fail(ErrorKind::InvalidData, "vhdx: BAT index out of range");
      std::array<uint8_t, 8> raw;
      VL_TRY_STATUS(read_vhdx_bounded(container_, bat_offset_ + 8 * index, raw));
      const uint64_t entry = le64(raw.data());
      // The low three bits are the block's state. States 0 to 3 have no stored data to return and
      // read as zeros, 6 is a fully present block, and 4 and 5 fall to the default as invalid.
      switch (entry & 7) {
        case 0:
        case 1:
        case 2:
        case 3:
          std::memset(out.data(), 0, out.size());
          break;
        case 6: {
          // Clearing the low 20 bits leaves a file offset in whole MiB: entry 0x500006 is state 6
          // with its data at 5 MiB.
          const uint64_t payload = entry & ~((1ULL << 20) - 1);
          if (payload == 0) return fail(ErrorKind::InvalidData, "vhdx: payload block offset invalid");
          // A block whose data would lie over the headers, the BAT or the metadata is damage.
          for (const auto& [start, end] : metadata_) {
            // Half-open overlap test. The subtraction comes first so that a payload near the top
            // of the 64-bit range cannot wrap and appear to end before start.
            if (payload < end && (payload > UINT64_MAX - block_size_ || payload + block_size_ > start)) {
              return fail(ErrorKind::InvalidData,
                          "vhdx: block " + std::to_string(b) + " (disk offset " + std::to_string(b * block_size_) +
                              ") points at file offset " + std::to_string(payload) +
                              ", inside the image's own headers or tables");
            }
          }
          VL_TRY_STATUS(read_vhdx_bounded(container_, payload + w, out));
          break;
        }
        case 7:
          return fail(ErrorKind::InvalidData, "vhdx: partially-present block in a non-differencing disk");
        default:
          return fail(ErrorKind::InvalidData, "vhdx: invalid BAT entry state");
      }
      done += piece;
    }
    return n;
  }

 private:
  VhdxContainer container_;
  std::string description_;
  uint64_t virtual_size_;
  uint64_t block_size_;
  uint64_t chunk_ratio_;
  uint64_t bat_offset_;
  uint64_t bat_entries_;
  uint32_t logical_sector_;
  std::vector<std::pair<uint64_t, uint64_t>> metadata_;  // [start, end) file ranges no block may touch
};

// The fields of a header copy that the open needs: sequence picks between the two copies, and the
// log fields are passed on to the replay.
struct Header {
  uint64_t sequence = 0;
  VhdxGuid log_guid{};
  uint16_t log_version = 0;
  uint32_t log_length = 0;
  uint64_t log_offset = 0;
};

// Gives nothing for a damaged copy instead of an error, so that the caller can fall back to the
// other one. The log fields are copied without being judged here. The span must hold at least 80
// bytes.
std::optional<Header> decode_header(std::span<const uint8_t> h) {
  if (!bytes::equal(h.data(), "head", 4) || crc32c_update(h) != le32(&h[4]) || le16(&h[66]) != 1) {
    return std::nullopt;
  }
  Header out;
  out.sequence = le64(&h[8]);
  std::memcpy(out.log_guid.data(), &h[48], 16);
  out.log_version = le16(&h[64]);
  out.log_length = le32(&h[68]);
  out.log_offset = le64(&h[72]);
  return out;
}

// A byte range of the container. The length is stored as 32 bits in the region table but widened
// here, so sums with it are done in 64 bits.
struct Region {
  uint64_t offset = 0;
  uint64_t length = 0;
};

[[nodiscard]]
Result<std::vector<uint8_t>> read_vhdx_metadata_item(const VhdxContainer& c, const Region& meta, const uint8_t* entry,
                                                uint32_t expected) {
  // Item offsets count from the start of the metadata region, not of the file. The bounds sum is
  // done in 64 bits so that two 32-bit values cannot wrap, and the length must equal the expected
  // one before memory is allocated for it.
  const uint32_t item_offset = le32(entry + 16);
  const uint32_t item_length = le32(entry + 20);
  if (item_length != expected || uint64_t{item_offset} + item_length > meta.length) {
    return fail(ErrorKind::InvalidData, "vhdx: bad metadata item bounds");
  }
  std::vector<uint8_t> out(item_length);
  VL_TRY_STATUS(read_vhdx_bounded(c, meta.offset + item_offset, out));
  return out;
}

}  // namespace

Result<std::unique_ptr<BlockSource>> open_vhdx_cancellable(std::unique_ptr<BlockSource> file,
                                                           const CancelFlag* cancel) {
  const uint64_t file_len = file->len();
  if (file_len < kMinFileBytes) return fail(ErrorKind::InvalidData, "vhdx: file too small");
  std::array<uint8_t, 8> ident;
  VL_TRY_STATUS(read_exact_at(*file, 0, ident));
  if (!bytes::equal(ident.data(), "vhdxfile", 8)) {
    return fail(ErrorKind::InvalidData, "vhdx: file identifier 'vhdxfile' missing");
  }
  std::vector<uint8_t> raw(kHeaderBytes);
  VL_TRY_STATUS(read_exact_at(*file, kHeader1, raw));
  const auto h1 = decode_header(raw);
  // The buffer can be reused because decode_header copies out what it keeps.
  VL_TRY_STATUS(read_exact_at(*file, kHeader2, raw));
  const auto h2 = decode_header(raw);
  std::optional<Header> header;
  // The valid copy with the higher sequence number is the current one: 7 and 8 select the second.
  // On a tie the first is taken, and a lone valid copy is used whatever its number.
  if (h2 && (!h1 || h2->sequence > h1->sequence)) {
    header = h2;
  } else if (h1) {
    header = h1;
  } else {
    return fail(ErrorKind::InvalidData, "vhdx: no valid header (both copies corrupt)");
  }

  VhdxLogReplay replay;
  replay.container_length = file_len;
  // A zero log GUID means there is nothing to replay, so the container stays as long as the file
  // and has no pieces on top.
  if (header->log_guid != VhdxGuid{}) {
    VL_TRY(auto r, replay_vhdx_log(*file, header->log_guid, header->log_version, header->log_length,
                                   header->log_offset, cancel));
    replay = std::move(r);
  }
  // file is empty after this move, so later steps must go through container.
  VhdxContainer container(std::move(file), std::move(replay));

  // Region table: the first valid copy.
  std::vector<uint8_t> table(kRegionTableBytes);
  bool valid = false;
  for (uint64_t at : {kRegionTable1, kRegionTable2}) {
    VL_TRY_STATUS(read_vhdx_bounded(container, at, table));
    if (bytes::equal(table.data(), "regi", 4) && crc32c_update(table) == le32(&table[4]) &&
        le32(&table[8]) <= kMaxRegionEntries) {
      valid = true;
      break;
    }
  }
  if (!valid) return fail(ErrorKind::InvalidData, "vhdx: no valid region table (both copies corrupt)");
  std::optional<Region> bat;
  std::optional<Region> meta;
  const uint32_t region_count = le32(&table[8]);
  for (uint32_t i = 0; i < region_count; ++i) {
    // Entries of 32 bytes follow a 16-byte table header. The limit of 2047 entries ends at 16 + 32
    // * 2047 = 65520, inside the 64 KiB buffer. If a region is listed twice, the later entry
    // counts.
    const uint8_t* e = table.data() + 16 + 32 * i;
    const Region r{le64(e + 16), le32(e + 24)};
    if (same(e, kBatRegion)) {
      bat = r;
    } else if (same(e, kMetadataRegion)) {
      meta = r;
    } else if (le32(e + 28) & 1) {
      return fail(ErrorKind::NotSupported, "vhdx: unknown required region");
    }
  }
  if (!bat || !meta) return fail(ErrorKind::InvalidData, "vhdx: BAT or metadata region missing");
  // Bounds are taken against the container, which log replay can make longer than the file.
  // Nothing may start in the first MiB. These checks also keep the offset + length sums at the end
  // of this function from wrapping.
  for (const Region& r : {*bat, *meta}) {
    const auto end = checked_add(r.offset, r.length);
    if (r.offset < kMiB || !end || *end > container.length()) {
      return fail(ErrorKind::InvalidData, "vhdx: region outside the file");
    }
  }

  // Metadata table and the items the reader knows.
  if (meta->length < 32) return fail(ErrorKind::InvalidData, "vhdx: metadata region too small");
  std::vector<uint8_t> mt(static_cast<size_t>(std::min<uint64_t>(meta->length, kMaxMetadataTableBytes)));
  VL_TRY_STATUS(read_vhdx_bounded(container, meta->offset, mt));
  if (!bytes::equal(mt.data(), "metadata", 8)) return fail(ErrorKind::InvalidData, "vhdx: metadata signature missing");
  const uint16_t item_count = le16(&mt[10]);
  // The 2047 entries allowed fill the table exactly: 32 + 32 * 2047 = 65536. A shorter metadata
  // region lowers the limit through mt.size().
  if (item_count > kMaxMetadataEntries || 32 + 32 * uint64_t{item_count} > mt.size()) {
    return fail(ErrorKind::InvalidData, "vhdx: bad metadata entry count");
  }
  std::optional<std::vector<uint8_t>> file_params, disk_size, logical, physical;
  for (uint16_t i = 0; i < item_count; ++i) {
    const uint8_t* e = mt.data() + 32 + 32 * i;
    const uint32_t flags = le32(e + 24);
    if (flags & 1) continue;  // user item
    std::optional<std::vector<uint8_t>>* slot = nullptr;
    uint32_t expected = 0;
    if (same(e, kFileParameters)) {
      slot = &file_params, expected = 8;
    } else if (same(e, kVirtualDiskSize)) {
      slot = &disk_size, expected = 8;
    } else if (same(e, kLogicalSectorSize)) {
      slot = &logical, expected = 4;
    } else if (same(e, kPhysicalSectorSize)) {
      slot = &physical, expected = 4;
    } else if ((flags & 4) && !same(e, kParentLocator) && !same(e, kPage83Data)) {
      return fail(ErrorKind::NotSupported, "vhdx: unknown required metadata item");
    }
    if (slot == nullptr) continue;
    VL_TRY(auto item, read_vhdx_metadata_item(container, *meta, e, expected));
    *slot = std::move(item);
  }

  // Bit 1 of the second field says that the disk has a parent. This is tested before the
  // missing-item checks so that a differencing disk gets the message telling the user what to do.
  if (file_params && (le32(file_params->data() + 4) & 2)) {
    return fail(ErrorKind::NotSupported,
                "vhdx_differencing_unsupported: differencing VHDX needs its parent disk; open the parent or "
                "merge the chain first");
  }
  if (!file_params) return fail(ErrorKind::InvalidData, "vhdx: File Parameters missing");
  if (!disk_size) return fail(ErrorKind::InvalidData, "vhdx: Virtual Disk Size missing");
  if (!logical) return fail(ErrorKind::InvalidData, "vhdx: Logical Sector Size missing");
  const uint64_t block_size = le32(file_params->data());
  // Zero passes the power-of-two test and is caught by the minimum.
  if ((block_size & (block_size - 1)) != 0 || block_size < kMinBlockSize || block_size > kMaxBlockSize) {
    return fail(ErrorKind::InvalidData, "vhdx: invalid block size");
  }
  const uint32_t sector = le32(logical->data());
  if (sector != 512 && sector != 4096) return fail(ErrorKind::InvalidData, "vhdx: invalid logical sector size");
  const uint64_t virtual_size = le64(disk_size->data());
  // The zero check also protects the arithmetic below, where data_blocks - 1 would wrap for an
  // empty disk.
  if (virtual_size == 0 || virtual_size > bytes::kMaxVirtualDiskBytes || virtual_size % sector != 0) {
    return fail(ErrorKind::InvalidData, "vhdx: invalid virtual disk size");
  }
  // The number of payload entries between two extra ones. With 512-byte sectors and 32 MiB blocks
  // it is 4 GiB / 32 MiB = 128. The block size limits keep it at 16 or more, so dividing by it is
  // defined.
  const uint64_t chunk_ratio = ((1ULL << 23) * sector) / block_size;
  const uint64_t data_blocks = (virtual_size + block_size - 1) / block_size;
  // Adds the extra entries that come before the last block. A 100 GiB disk in 32 MiB blocks has
  // 3200 blocks and needs 3200 + 3199 / 128 = 3224 entries, and its last block is at index 3223.
  const uint64_t needed = data_blocks + (data_blocks - 1) / chunk_ratio;
  const uint64_t bat_entries = bat->length / 8;
  if (needed > bat_entries) return fail(ErrorKind::InvalidData, "vhdx: BAT region too small for the disk");

  // Taken before the call below because the container is moved there and its file would no longer
  // be reachable.
  std::string description = "vhdx:" + container.file().description();
  // The ranges closed to payload blocks are the first MiB, the block table and the metadata
  // region.
  return std::make_unique<VhdxSource>(std::move(container), std::move(description), virtual_size, block_size,
                                      chunk_ratio, bat->offset, bat_entries, sector,
                                      std::vector<std::pair<uint64_t, uint64_t>>{
                                          {0, kMiB}, {bat->offset, bat->offset + bat->length},
                                          {meta->offset, meta->offset + meta->length}});
}

Result<std::unique_ptr<BlockSource>> open_vhdx(std::unique_ptr<BlockSource> file) {
  return open_vhdx_cancellable(std::move(file), nullptr);
}

}  // namespace vl::storage
