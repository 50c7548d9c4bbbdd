#include "storage/partition/partition_table.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <oneapi/tbb/info.h>

#include "domain/text.h"
#include "platform/executor.h"
#include "platform/mapped_file.h"
#include "storage/cached.h"
#include "storage/crc32.h"
#include "storage/image_file.h"
#include "storage/partition/boot_sector.h"
#include "storage/partition/field_helpers.h"

namespace vl::storage {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

bool read_sector(const BlockSource& source, uint64_t offset, std::array<uint8_t, 512>& out) {
  return read_exact_at(source, offset, out).has_value();
}

std::string mbr_type_text(uint8_t type) { return fmt::format("0x{:02X}", type); }

// Validates a GPT header; returns (first entry LBA, entry count, entry size) when usable.
struct GptHeader {
  uint64_t entries_lba;
  uint32_t entry_count;
  uint32_t entry_size;
};

std::optional<GptHeader> parse_gpt_header(const std::array<uint8_t, 512>& h, uint64_t s) {
  if (!bytes_equal(h.data(), "EFI PART")) return std::nullopt;
  const uint32_t header_size = le32(h.data() + 12);
  if (header_size < kMinGptHeaderSize || header_size > kMaxGptHeaderSize) return std::nullopt;
  std::array<uint8_t, 512> copy = h;
  std::fill_n(copy.data() + 16, 4, uint8_t{0});
  const uint32_t crc = crc32_of(std::span(copy).first(header_size));
  if (crc != le32(h.data() + 16)) return std::nullopt;
  const uint32_t entry_size = le32(h.data() + 84);
  if (entry_size < kMinGptEntrySize || entry_size > kMaxGptEntrySize) return std::nullopt;
  const uint64_t entries_lba = le64(h.data() + 72);
  uint64_t pos;
  if (!mul_ok(entries_lba, s, pos)) return std::nullopt;
  return GptHeader{entries_lba, le32(h.data() + 80), entry_size};
}

std::optional<std::vector<PartitionEntry>> read_gpt_entries(const BlockSource& source, const GptHeader& hdr,
                                                            uint64_t s) {
  const uint32_t n = std::min(hdr.entry_count, kMaxGptEntries);
  const uint64_t bytes = uint64_t{n} * hdr.entry_size;
  // An array that cannot lie within the disk is neither read nor given a buffer: the
  // header's count and size alone may ask for 4 MiB.
  const auto start = checked_mul(hdr.entries_lba, s);
  const auto end = start ? checked_add(*start, bytes) : std::nullopt;
  if (!end || *end > source.len()) return std::nullopt;
  std::vector<uint8_t> array(static_cast<size_t>(bytes));
  if (!read_exact_at(source, *start, array)) return std::nullopt;
  std::vector<PartitionEntry> out;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = array.data() + static_cast<size_t>(i) * hdr.entry_size;
    if (std::all_of(e, e + 16, [](uint8_t b) { return b == 0; })) continue;
    const uint64_t first = le64(e + 32);
    const uint64_t last = le64(e + 40);
    if (last < first) continue;
    if (last - first == kU64Max) continue;
    std::vector<uint16_t> units;
    for (int u = 0; u < 36; ++u) {
      const uint16_t unit = le16(e + 56 + 2 * u);
      if (unit == 0) break;
      units.push_back(unit);
    }
    std::optional<std::string> name;
    if (!units.empty()) name = utf16_to_utf8(units);
    auto entry = make_partition_entry(source, static_cast<uint32_t>(out.size()), "GPT", first, last - first + 1, s,
                                      gpt_guid_text(e), std::move(name), false);
    if (entry) out.push_back(std::move(*entry));
  }
  return out;
}

bool has_gpt_signature_at(const BlockSource& source, uint64_t offset) {
  std::array<uint8_t, 8> sig{};
  return read_exact_at(source, offset, sig).has_value() && bytes_equal(sig.data(), "EFI PART");
}

}  // namespace

uint64_t partition_sector_unit(const BlockSource& source) {
  return std::max<uint64_t>(source.sector_size(), 512);
}

std::string gpt_guid_text(const uint8_t* g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", le32(g), le16(g + 4),
                     le16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

std::optional<PartitionEntry> make_partition_entry(const BlockSource& source, uint32_t index, std::string scheme,
                                                   uint64_t first_unit, uint64_t unit_count, uint64_t s,
                                                   std::string type_id, std::optional<std::string> name,
                                                   bool bootable) {
  uint64_t offset, bytes;
  if (!mul_ok(first_unit, s, offset) || !mul_ok(unit_count, s, bytes)) return std::nullopt;
  const uint64_t len = source.len();
  if (offset >= len) return std::nullopt;
  PartitionEntry e;
  e.scheme = std::move(scheme);
  e.type_id = std::move(type_id);
  e.name = std::move(name);
  e.offset = offset;
  e.length = std::min(bytes, len - offset);
  e.index = index;
  e.bootable = bootable;
  return e;
}

Result<std::optional<std::vector<PartitionEntry>>> read_gpt(const BlockSource& source, uint64_t s) {
  std::array<uint8_t, 512> header{};
  VL_TRY_STATUS(read_exact_at(source, s, header));
  auto parsed = parse_gpt_header(header, s);
  if (parsed) {
    if (auto entries = read_gpt_entries(source, *parsed, s)) return entries;
  }
  // A damaged primary header or entry array: the backup header sits in the last sector.
  const uint64_t units = source.len() / s;
  if (units >= 3) {
    const uint64_t backup_at = (units - 1) * s;
    if (backup_at != s && read_sector(source, backup_at, header)) {
      if (auto backup = parse_gpt_header(header, s)) {
        if (auto entries = read_gpt_entries(source, *backup, s)) return entries;
      }
    }
  }
  return std::optional<std::vector<PartitionEntry>>{};
}

std::vector<PartitionEntry> read_mbr(const BlockSource& source, const std::array<uint8_t, 512>& sector0, uint64_t s) {
  std::vector<PartitionEntry> out;
  auto next_index = [&] { return static_cast<uint32_t>(out.size()); };
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = sector0.data() + 446 + 16 * i;
    const uint8_t type = e[4];
    const uint32_t first = le32(e + 8);
    const uint32_t count = le32(e + 12);
    if (type == 0 || count == 0) continue;
    if (type == 0x05 || type == 0x0F || type == 0x85) {
      const uint64_t base = first;
      uint64_t ebr = base;
      std::vector<uint64_t> seen;
      std::array<uint8_t, 512> sec{};
      while (true) {
        if (std::find(seen.begin(), seen.end(), ebr) != seen.end()) break;
        if (seen.size() >= kMaxExtendedChainLinks) break;
        uint64_t at;
        if (!mul_ok(ebr, s, at)) break;
        if (!read_sector(source, at, sec) || !has_boot_signature(sec.data())) break;
        seen.push_back(ebr);
        const uint8_t* l0 = sec.data() + 446;
        if (l0[4] != 0) {
          const uint64_t rel = le32(l0 + 8);
          const uint64_t start = ebr > kU64Max - rel ? kU64Max : ebr + rel;
          auto entry = make_partition_entry(source, next_index(), "MBR-logical", start, le32(l0 + 12), s,
                                            mbr_type_text(l0[4]), std::nullopt, false);
          if (entry) out.push_back(std::move(*entry));
        }
        const uint8_t* l1 = sec.data() + 462;
        const uint64_t r = le32(l1 + 8);
        if (l1[4] == 0 || r == 0) break;
        ebr = base + r;
      }
      continue;
    }
    auto entry = make_partition_entry(source, next_index(), "MBR", first, count, s, mbr_type_text(type),
                                      std::nullopt, e[0] == 0x80);
    if (entry) out.push_back(std::move(*entry));
  }
  return out;
}

Result<std::vector<PartitionEntry>> read_disk_partitions(const BlockSource& source) {
  const uint64_t s = partition_sector_unit(source);
  if (source.len() < 2 * s) return std::vector<PartitionEntry>{};
  std::array<uint8_t, 512> sector0{};
  VL_TRY_STATUS(read_exact_at(source, 0, sector0));
  if (!has_boot_signature(sector0.data())) return std::vector<PartitionEntry>{};
  if (is_volume_boot_sector(sector0.data())) return std::vector<PartitionEntry>{};
  if (has_protective_gpt_entry(sector0)) {
    VL_TRY(auto gpt, read_gpt(source, s));
    if (gpt) return std::move(*gpt);
    // Image files report 512-byte sectors even when the disk they copy had 4 KiB ones:
    // a GPT written for 4 KiB sectors has its header at 4,096 instead of 512.
    if (s < kLargeSectorSize && source.len() >= 2 * uint64_t{kLargeSectorSize} &&
        !has_gpt_signature_at(source, s)) {
      auto large = read_gpt(source, kLargeSectorSize);
      if (large && *large) return std::move(**large);
    }
  }
  return read_mbr(source, sector0, s);
}

// ---- lost-partition search ----

std::optional<LostPartition> classify_boot_sector(const uint8_t* sec, uint64_t offset) {
  if (!has_boot_signature(sec)) return std::nullopt;
  if (is_refs_oem(sec)) return LostPartition{offset, FilesystemKind::ReFs, std::nullopt};
  if (is_exfat_oem(sec)) {
    LostPartition p{offset, FilesystemKind::ExFat, std::nullopt};
    const uint8_t shift = sec[108];
    const uint64_t sectors = le64(sec + 72);
    if (shift <= 12 && (shift == 0 || (sectors >> (64 - shift)) == 0)) p.size = sectors << shift;
    return p;
  }
  if (is_ntfs_oem(sec)) {
    LostPartition p{offset, FilesystemKind::Ntfs, std::nullopt};
    uint64_t size;
    if (mul_ok(le64(sec + 40), le16(sec + 11), size)) p.size = size;
    return p;
  }
  if (is_fat_boot_sector(sec)) {
    FilesystemKind kind = bytes_equal(sec + 82, "FAT32")   ? FilesystemKind::Fat32
                          : bytes_equal(sec + 54, "FAT16") ? FilesystemKind::Fat16
                                                           : FilesystemKind::Fat12;
    uint64_t total = le16(sec + 19);
    if (total == 0) total = le32(sec + 32);
    return LostPartition{offset, kind, total * le16(sec + 11)};
  }
  return std::nullopt;
}

std::optional<std::pair<FilesystemKind, uint64_t>> probe_ext_superblock(const uint8_t* sb) {
  if (le16(sb + 56) != 0xEF53) return std::nullopt;
  if (le16(sb + 90) != 0) return std::nullopt;
  const uint32_t log = le32(sb + 24);
  if (log >= 7) return std::nullopt;
  const uint64_t block_size = uint64_t{1024} << log;
  const uint64_t bpg = le32(sb + 32);
  const uint64_t ipg = le32(sb + 40);
  if (bpg < 8 || bpg > 8 * block_size) return std::nullopt;
  if (ipg < 1 || ipg > 8 * block_size) return std::nullopt;
  const uint16_t incompat = le16(sb + 96);
  const uint16_t ro_compat = le16(sb + 100);
  const uint8_t compat = sb[92];
  uint64_t blocks = le32(sb + 4);
  if (incompat & 0x80) blocks |= static_cast<uint64_t>(le32(sb + 336)) << 32;
  const uint64_t first_data = le32(sb + 20);
  if (first_data > 1 || first_data >= blocks) return std::nullopt;
  const uint64_t groups = (blocks - first_data + bpg - 1) / bpg;
  uint64_t inodes;
  if (!mul_ok(groups, ipg, inodes) || inodes != le32(sb + 0)) return std::nullopt;
  uint64_t size;
  if (!mul_ok(blocks, block_size, size)) return std::nullopt;
  FilesystemKind kind = FilesystemKind::Ext2;
  if ((incompat & 0xC2C0) || (ro_compat & 0x478)) {
    kind = FilesystemKind::Ext4;
  } else if (compat & 0x4) {
    kind = FilesystemKind::Ext3;
  }
  return std::pair{kind, size};
}

std::optional<uint64_t> probe_hfs_volume_header(const uint8_t* h) {
  const bool plus = h[0] == 'H' && h[1] == '+' && be16(h + 2) == 4;
  const bool x = h[0] == 'H' && h[1] == 'X' && be16(h + 2) == 5;
  if (plus || x) {
    const uint64_t bs = be32(h + 40);
    const uint64_t total = be32(h + 44);
    const uint64_t free = be32(h + 48);
    if (!is_pow2(bs) || bs < 512 || bs > (1u << 20)) return std::nullopt;
    if (total == 0 || free > total) return std::nullopt;
    if (be64(h + 272) == 0) return std::nullopt;
    if (be32(h + 292) == 0) return std::nullopt;
    return bs * total;
  }
  if (h[0] == 'B' && h[1] == 'D') {
    const uint32_t alloc_size = be32(h + 20);
    if (h[124] != 'H' || h[125] != '+') return std::nullopt;
    if (alloc_size == 0 || alloc_size % 512 != 0) return std::nullopt;
    if (be16(h + 128) == 0) return std::nullopt;
    return hfs_wrapper_volume_size(be16(h + 28), be16(h + 18), alloc_size);
  }
  return std::nullopt;
}

namespace {

// What one candidate of the search holds: a boot sector, an ext superblock 1,024 bytes on,
// or an HFS+ volume header (1,024 bytes into the volume).
struct Hit {
  uint64_t offset = 0;
  std::optional<LostPartition> boot;
  std::optional<std::pair<FilesystemKind, uint64_t>> ext;
  std::optional<uint64_t> hfs_size;
  uint64_t hfs_start = 0;
};

// The candidate at o, given its sector and the sector 1,024 bytes on (null when unreadable).
// hfs_in_place: every sector is a candidate, so an HFS+ header is looked for in the sector
// itself (the volume starting 1,024 bytes before it) instead of 1,024 bytes on.
std::optional<Hit> examine(uint64_t o, const uint8_t* sec, const uint8_t* above, bool hfs_in_place) {
  Hit h;
  h.offset = o;
  h.boot = classify_boot_sector(sec, o);
  if (h.boot) return h;
  if (above) {
    h.ext = probe_ext_superblock(above);
    if (h.ext) return h;
  }
  if (hfs_in_place) {
    if (o >= 1024) {
      h.hfs_size = probe_hfs_volume_header(sec);
      h.hfs_start = o - 1024;
    }
  } else if (o % 4096 == 0 && above) {
    h.hfs_size = probe_hfs_volume_header(above);
    h.hfs_start = o;
  }
  if (h.hfs_size) return h;
  return std::nullopt;
}

// Whether examine() can find anything in the candidate: a boot sector's 55 AA, an ext
// superblock's magic, an HFS+ header's or wrapper's first byte. Most sectors hold none.
bool may_hold_signature(const uint8_t* sec, const uint8_t* above, bool hfs_in_place) {
  if (sec[510] == 0x55 && sec[511] == 0xAA) return true;
  if (above && ((above[56] == 0x53 && above[57] == 0xEF) || above[0] == 'H' || above[0] == 'B')) return true;
  return hfs_in_place && (sec[0] == 'H' || sec[0] == 'B');
}

// The parts of a round of the search, on a task group of the executor's blocking tasks (the
// reads they make wait on the device): the caller takes the first part and every part no
// worker has started, and a round returns once all are done. The caller never waits for a
// worker to start, so every part is done even where no worker can run (in a forked child, once
// the process is ending, or while the executor is full).
class SearchParts {
 public:
  static constexpr unsigned kMaxParts = 8;

  explicit SearchParts(platform::Executor& executor)
      : parts_(static_cast<unsigned>(std::clamp(oneapi::tbb::info::default_concurrency(), 1, int{kMaxParts}))),
        group_(executor, "vl-part-search", parts_ - 1, platform::TaskGroup::Idle::Stay) {}

  // The parts a round runs at once.
  unsigned parts() const { return parts_; }

  // Runs part(i) for every i below n (at most parts()).
  void run(size_t n, const std::function<void(size_t)>& part) {
    for (size_t i = 1; i < n; ++i) {
      group_.run([&part, i]() -> Status {
        part(i);
        return {};
      });
    }
    if (n > 0) part(0);
    (void)group_.wait();  // the parts answer nothing
  }

 private:
  unsigned parts_;
  platform::TaskGroup group_;
};

// The deep search examines every sector. It reads the source in large windows, several at a
// time on the search's workers, each keeping the few candidates that hold something; the
// search then takes those in offset order as it would have met them one by one. A window that
// cannot be read is examined sector by sector.
//
// A plain image file is examined through a mapping of it instead, in place: a read would copy
// every sector out although most hold none of the signatures. Each window's pages are let go
// of once it was examined, so that the process does not keep the whole image mapped in. A page
// that cannot be read marks the mapping damaged (see platform/mapped_file.h): the slice looked
// at under that guard is examined again through reads, and so is all that follows.
class DeepScanner {
 public:
  static constexpr uint64_t kWindow = 4 << 20;
  static constexpr uint64_t kSlice = 256 << 10;

  DeepScanner(const BlockSource& given, const BlockSource& source, uint64_t unit, bool hfs_in_place,
              platform::Executor& executor)
      : source_(source),
        mapping_(map_plain_image(given)),
        len_(source.len()),
        unit_(unit),
        per_window_(std::max<uint64_t>(1, kWindow / unit)),
        hfs_in_place_(hfs_in_place),
        workers_(executor) {}

  // Sectors examined in one round.
  uint64_t round_sectors() const { return per_window_ * workers_.parts(); }

  // Examines sectors [c, end) (at most round_sectors()); the hits, in offset order.
  const std::vector<Hit>& round(uint64_t c, uint64_t end) {
    const size_t windows = static_cast<size_t>((end - c + per_window_ - 1) / per_window_);
    if (buffers_.size() < windows) buffers_.resize(windows);
    hits_.resize(std::max(hits_.size(), windows));
    workers_.run(windows, [&](size_t i) {
      const uint64_t from = c + i * per_window_;
      scan(from, std::min(end, from + per_window_), buffers_[i], hits_[i]);
    });
    merged_.clear();
    for (size_t i = 0; i < windows; ++i) merged_.insert(merged_.end(), hits_[i].begin(), hits_[i].end());
    return merged_;
  }

 private:
  // The mapping while it can be trusted; null when the search reads.
  const platform::MappedFile* mapped() const {
    return mapping_ && !mapping_->damaged() ? mapping_.get() : nullptr;
  }

  // Sectors [c, end) through one window buffer, a slice at a time; callers keep c * unit in
  // range.
  void scan(uint64_t c, uint64_t end, std::vector<uint8_t>& buf, std::vector<Hit>& hits) const {
    hits.clear();
    // Slices small enough to stay in the core's cache between the read that fills them and the
    // examination: copying a whole window before examining it costs a trip to memory each way.
    const uint64_t per_slice = std::max<uint64_t>(1, kSlice / unit_);
    for (uint64_t x = c; x < end; x += per_slice) scan_slice(x, std::min(end, x + per_slice), buf, hits);
    if (const platform::MappedFile* map = mapped()) {
      // From the page that holds the window's first sector: the window before lets go of
      // the pages wholly its own only.
      const uint64_t page = platform::MappedFile::page_size();
      const uint64_t first = c * unit_ / page * page;
      map->release(first, end * unit_ - first);
    }
  }

  void scan_slice(uint64_t c, uint64_t end, std::vector<uint8_t>& buf, std::vector<Hit>& hits) const {
    const uint64_t w = c * unit_;
    if (w >= len_) return;
    if (const platform::MappedFile* map = mapped()) {
      const size_t before = hits.size();
      {
        const platform::MappedReadGuard guard(*map);
        examine_window(c, end, map->bytes().data() + w, w, hits);
      }
      if (!map->damaged()) return;
      hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(before), hits.end());
    }
    // The window reaches 1,536 bytes past its last sector's start, for the sector 1,024 on.
    const uint64_t want = (end - c - 1) * unit_ + 1536;
    const size_t n = static_cast<size_t>(std::min(want, len_ - w));
    if (buf.size() < n) buf.resize(n);
    if (read_exact_at(source_, w, std::span(buf.data(), n))) {
      examine_window(c, end, buf.data(), w, hits);
      return;
    }
    std::array<uint8_t, 512> sec{}, above{};
    for (uint64_t x = c; x < end; ++x) {
      const uint64_t o = x * unit_;
      if (o >= len_ || len_ - o < 512) break;
      if (!read_exact_at(source_, o, sec)) continue;
      const bool above_read = len_ - o >= 1536 && read_exact_at(source_, o + 1024, above).has_value();
      if (auto hit = examine(o, sec.data(), above_read ? above.data() : nullptr, hfs_in_place_)) {
        hits.push_back(std::move(*hit));
      }
    }
  }

  // Sectors [c, end) of bytes that hold the source from offset w on, as far as it reaches.
  void examine_window(uint64_t c, uint64_t end, const uint8_t* bytes, uint64_t w, std::vector<Hit>& hits) const {
    for (uint64_t x = c; x < end; ++x) {
      const uint64_t o = x * unit_;
      if (o >= len_ || len_ - o < 512) break;
      const uint8_t* sec = bytes + (o - w);
      const uint8_t* above = len_ - o >= 1536 ? sec + 1024 : nullptr;
      if (!may_hold_signature(sec, above, hfs_in_place_)) continue;
      if (auto hit = examine(o, sec, above, hfs_in_place_)) hits.push_back(std::move(*hit));
    }
  }

  const BlockSource& source_;
  const std::unique_ptr<const platform::MappedFile> mapping_;
  uint64_t len_;
  uint64_t unit_;
  uint64_t per_window_;
  bool hfs_in_place_;
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<std::vector<Hit>> hits_;
  std::vector<Hit> merged_;
  SearchParts workers_;  // last: ended first, while what its parts use is still there
};

// The normal search's probes, read a batch at a time: each probe's sector and the sector
// 1,024 bytes on come in one read of 1,536 bytes, and the reads of a batch, in offset order,
// are asked of the source together, kLostSearchBatch at a time, several such parts at once on
// the search's workers. From a disk they then overlap instead of each waiting for the device
// in turn, and from the page cache the reads' cost is shared out among the cores. Probes are
// taken in the order they were read.
class ProbeBatch {
 public:
  struct Probe {
    const uint8_t* sector = nullptr;  // null when it could not be read
    const uint8_t* above = nullptr;   // the sector 1,024 bytes on, when it was read
  };

  // gather: probes that lie close together are read as one piece (see read_gathered).
  ProbeBatch(const BlockSource& source, bool gather, platform::Executor& executor)
      : source_(source), gather_(gather), workers_(executor) {}

  // The most probes a batch holds.
  size_t capacity() const { return kLostSearchBatch * workers_.parts(); }

  // Whether the probe at byte offset o is the next one to take.
  bool next_is(uint64_t o) const { return next_ < offsets_.size() && offsets_[next_] == o; }

  // Reads the probes at these ascending byte offsets (at most capacity()), taking the list
  // over.
  void read(std::vector<uint64_t>& offsets) {
    offsets_.swap(offsets);
    next_ = 0;
    // Grows with the largest batch so far: a small disk has few probes to hold.
    if (bytes_.size() < offsets_.size() * kSpan) bytes_.resize(offsets_.size() * kSpan);
    probes_.assign(offsets_.size(), Probe{});
    reads_.clear();
    const uint64_t len = source_.len();
    for (size_t i = 0; i < offsets_.size(); ++i) {
      const uint64_t o = offsets_[i];
      // Near the end only as much as the source holds: the sector alone when the one
      // 1,024 bytes on is past the end.
      const size_t n = o <= len && len - o >= kSpan ? kSpan : 512;
      reads_.push_back({o, span(i).first(n), false});
    }
    const size_t parts = (offsets_.size() + kLostSearchBatch - 1) / kLostSearchBatch;
    if (gather_ && scratch_.size() < parts) scratch_.resize(parts);
    workers_.run(parts, [&](size_t p) {
      read_part(p, p * kLostSearchBatch, std::min(offsets_.size(), (p + 1) * kLostSearchBatch));
    });
  }

  Probe take() { return probes_[next_++]; }

 private:
  static constexpr size_t kSpan = 1536;  // the sector, the one after it, and the one 1,024 bytes on
  std::span<uint8_t> span(size_t i) { return std::span(bytes_).subspan(i * kSpan, kSpan); }

  // Reads [begin, end) of the batch in runs of neighbours: a run spans from its first probe to
  // the end of its last, at most kLostSearchGatherSpan bytes with gaps of at most
  // kLostSearchGatherGap, and comes in one read through `scratch`, from which each probe's
  // bytes are copied. On a medium where every request waits (a USB stick, a failing disk, a
  // network mount) the cylinder pass's probes 63 sectors apart then cost one request for some
  // thirty of them instead of one each. A run that fails is left to the probes' own reads.
  void read_gathered(size_t begin, size_t end, std::vector<uint8_t>& scratch) {
    for (size_t i = begin; i < end;) {
      const uint64_t first = reads_[i].offset;
      size_t j = i + 1;
      while (j < end) {
        const uint64_t prev_end = reads_[j - 1].offset + reads_[j - 1].into.size();
        const uint64_t next_end = reads_[j].offset + reads_[j].into.size();
        if (reads_[j].offset < prev_end || reads_[j].offset - prev_end > kLostSearchGatherGap ||
            next_end - first > kLostSearchGatherSpan) {
          break;
        }
        ++j;
      }
      if (j - i > 1) {
        const uint64_t last_end = reads_[j - 1].offset + reads_[j - 1].into.size();
        const size_t n = static_cast<size_t>(last_end - first);
        if (scratch.size() < n) scratch.resize(n);
        BatchRead run{first, std::span(scratch.data(), n), false};
        source_.read_batch(std::span(&run, 1));
        if (run.ok) {
          for (size_t k = i; k < j; ++k) {
            std::memcpy(reads_[k].into.data(), scratch.data() + (reads_[k].offset - first), reads_[k].into.size());
            reads_[k].ok = true;
          }
        }
      }
      i = j;
    }
    // What no run brought in is asked for probe by probe, together as before.
    std::vector<BatchRead> rest;
    std::vector<size_t> which;
    for (size_t k = begin; k < end; ++k) {
      if (reads_[k].ok) continue;
      rest.push_back(reads_[k]);
      which.push_back(k);
    }
    if (rest.empty()) return;
    source_.read_batch(rest);
    for (size_t r = 0; r < rest.size(); ++r) reads_[which[r]].ok = rest[r].ok;
  }

  // Probes [begin, end) of the batch, part `part` of it, asked of the source together.
  void read_part(size_t part, size_t begin, size_t end) {
    if (gather_) {
      read_gathered(begin, end, scratch_[part]);
    } else {
      source_.read_batch(std::span(reads_).subspan(begin, end - begin));
    }
    for (size_t i = begin; i < end; ++i) {
      const uint64_t o = offsets_[i];
      Probe& probe = probes_[i];
      const bool ok = reads_[i].ok;
      const bool combined = reads_[i].into.size() == kSpan;
      // A failed read may still hold a readable sector or neighbour: each is tried on its own.
      if (!ok && !read_exact_at(source_, o, span(i).first(512))) continue;
      probe.sector = span(i).data();
      if (classify_boot_sector(probe.sector, o) || !combined) continue;
      if (ok || read_exact_at(source_, o + 1024, span(i).subspan(1024, 512))) probe.above = span(i).data() + 1024;
    }
  }

  const BlockSource& source_;
  std::vector<uint8_t> bytes_;
  std::vector<uint64_t> offsets_;
  std::vector<Probe> probes_;
  std::vector<BatchRead> reads_;
  size_t next_ = 0;
  bool gather_;
  std::vector<std::vector<uint8_t>> scratch_;  // one run buffer per part
  SearchParts workers_;  // last: ended first, while what its parts use is still there
};

}  // namespace

Result<std::vector<LostPartition>> find_lost_partitions(const BlockSource& given, bool deep,
                                                        const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                                                        const CancelFlag& cancel, const SearchProgress& progress,
                                                        bool gather_reads, platform::Executor& executor) {
  // The normal search tests two sectors every 63 and the deep one every sector: through the
  // block cache each probe would load a whole block, and every sector read once would only
  // push out what the cache holds. Both read only what they test, straight from the source:
  // the normal search a batch of probes at a time, the deep one in large windows (or, from a
  // plain image file, through a mapping of it).
  const UncachedView uncached(given);
  const BlockSource& source = uncached;
  const uint64_t s = partition_sector_unit(source);
  const uint64_t L = source.len();

  // Sector ranges, merged so that no sector belongs to two of them.
  std::vector<std::pair<uint64_t, uint64_t>> sectors;
  for (auto [start, end] : ranges) {
    const uint64_t a = std::min(L, start) / s;
    const uint64_t e = std::min(L, end);
    const uint64_t b = e / s + (e % s != 0 ? 1 : 0);
    if (a < b) sectors.emplace_back(a, b);
  }
  std::sort(sectors.begin(), sectors.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (auto r : sectors) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  uint64_t total = 0;
  for (auto [a, b] : merged) total += (b - a) * s;

  std::vector<uint64_t> steps = deep ? std::vector<uint64_t>{1}
                                     : std::vector<uint64_t>{kLostSearchCoarseStep, kLostSearchCylinderStep};
  std::vector<LostPartition> finds;
  std::set<uint64_t> offsets;
  auto add = [&](LostPartition p) {
    if (offsets.insert(p.offset).second) finds.push_back(p);
  };
  // Takes what a candidate holds, in offset order within a pass.
  auto take_hit = [&](const Hit& h) {
    if (h.boot) {
      add(*h.boot);
    } else if (h.ext) {
      add(LostPartition{h.offset, h.ext->first, h.ext->second});
    } else if (h.hfs_size) {
      const bool inside = std::any_of(finds.begin(), finds.end(), [&](const LostPartition& f) {
        return f.kind == FilesystemKind::HfsPlus && f.size && h.hfs_start >= f.offset &&
               h.hfs_start - f.offset < *f.size;
      });
      if (!inside) add(LostPartition{h.hfs_start, FilesystemKind::HfsPlus, h.hfs_size});
    }
  };
  ProbeBatch probes(source, gather_reads, executor);
  std::vector<uint64_t> batch;
  uint64_t done = 0;
  uint64_t counter = 0;

  if (deep) {
    DeepScanner scanner(given, source, s, source.sector_size() <= 1024, executor);
    for (auto [a, b] : merged) {
      // With too many finds a further range is examined at its first sector only.
      const uint64_t end = finds.size() > kMaxLostFinds ? a + 1 : b;
      for (uint64_t c = a; c < end;) {
        const uint64_t stop = std::min(end, c + std::min(end - c, scanner.round_sectors()));
        // The flag is looked at where the round holds a multiple of kLostSearchCancelEvery.
        const uint64_t checkpoint = c % kLostSearchCancelEvery == 0 ? c : (c / kLostSearchCancelEvery + 1) * kLostSearchCancelEvery;
        if (checkpoint >= c && checkpoint < stop && cancel.is_cancelled()) return fail(cancelled_error());
        bool full = false;
        for (const Hit& h : scanner.round(c, stop)) {
          take_hit(h);
          if (finds.size() > kMaxLostFinds) {
            full = true;
            break;
          }
        }
        if (full) break;
        c = stop;
        if (progress) {
          uint64_t at_bytes;
          if (__builtin_mul_overflow(c - a, s, &at_bytes)) at_bytes = kU64Max;
          progress(std::min(total, done > kU64Max - at_bytes ? kU64Max : done + at_bytes), total);
        }
      }
      done += (b - a) * s;
      if (progress) progress(std::min(done, total), total);
    }
  }

  for (auto [a, b] : merged) {
    if (deep) break;
    for (size_t pass = 0; pass < steps.size(); ++pass) {
      const uint64_t t = steps[pass];
      uint64_t c = (a + t - 1) / t * t;
      if (c < a) break;  // overflow
      // The probes of the normal search from sector `from` on, as byte offsets, at most a batch:
      // the candidates the loop below examines, with its own bounds, so that it takes exactly
      // the probes that were read, in order.
      auto next_probes = [&](uint64_t from) -> std::vector<uint64_t>& {
        batch.clear();
        for (uint64_t x = from; x < b && batch.size() < probes.capacity(); x += t) {
          if (pass > 0 && x % steps[0] == 0) continue;  // examined by the first pass
          if (x > kU64Max / s) break;
          batch.push_back(x * s);
          if (x > kU64Max - t) break;
        }
        return batch;
      };
      while (c < b) {
        if (c % kLostSearchCancelEvery == 0 && cancel.is_cancelled()) return fail(cancelled_error());
        if (++counter % kLostSearchProgressEvery == 0 && progress) {
          // Rises through both passes: the range's bytes are shared out between them.
          uint64_t range_bytes, at_bytes;
          if (__builtin_mul_overflow(b - a, s, &range_bytes)) range_bytes = kU64Max;
          if (__builtin_mul_overflow(c - a, s, &at_bytes)) at_bytes = kU64Max;
          const uint64_t share = range_bytes / steps.size();
          const uint64_t within = pass * share + at_bytes / steps.size();
          progress(std::min(total, done > kU64Max - within ? kU64Max : done + within), total);
        }
        const bool examined = pass > 0 && c % steps[0] == 0;
        if (!examined && c <= kU64Max / s) {
          const uint64_t o = c * s;
          if (!probes.next_is(o)) {
            // Each batch is a round of reads: on a slow medium the flag and the progress are
            // looked at between rounds, not only every so many sectors.
            if (cancel.is_cancelled()) return fail(cancelled_error());
            if (progress) {
              uint64_t range_bytes, at_bytes;
              if (__builtin_mul_overflow(b - a, s, &range_bytes)) range_bytes = kU64Max;
              if (__builtin_mul_overflow(c - a, s, &at_bytes)) at_bytes = kU64Max;
              const uint64_t within = pass * (range_bytes / steps.size()) + at_bytes / steps.size();
              progress(std::min(total, done > kU64Max - within ? kU64Max : done + within), total);
            }
            probes.read(next_probes(c));
          }
          const ProbeBatch::Probe probe = probes.take();
          if (probe.sector) {
            if (auto hit = examine(o, probe.sector, probe.above, false)) take_hit(*hit);
          }
        }
        // With too many finds each further pass stops after its first candidate.
        if (finds.size() > kMaxLostFinds) break;
        if (c > kU64Max - t) break;
        c += t;
      }
    }
    done += (b - a) * s;
    if (progress) progress(std::min(done, total), total);
  }

  // Volumes whose own boot sector is gone but whose NTFS backup boot sector survives.
  const std::vector<LostPartition> snapshot = finds;
  size_t cursor = 0;
  while (auto v = next_ntfs_backup_volume(cursor, snapshot, source)) add(*v);

  // The backup boot sector of a volume already found at its start is that volume again.
  std::vector<LostPartition> kept;
  kept.reserve(finds.size());
  for (const auto& f : finds) {
    bool is_backup_copy = false;
    if (f.kind == FilesystemKind::Ntfs && f.size && f.offset >= *f.size) {
      const uint64_t start = f.offset - *f.size;
      is_backup_copy = offsets.contains(start) &&
                       std::any_of(finds.begin(), finds.end(), [&](const LostPartition& g) {
                         return g.offset == start && g.kind == FilesystemKind::Ntfs && g.size == f.size;
                       }) &&
                       is_working_ntfs_primary(source, start, *f.size);
    }
    // FAT32 keeps a copy of its boot sector a few sectors in (usually at +3,072 bytes), exFAT
    // a whole backup boot region 12 sectors in: the same volume again, not another one.
    if ((f.kind == FilesystemKind::Fat32 || f.kind == FilesystemKind::ExFat) && f.size) {
      is_backup_copy = std::any_of(finds.begin(), finds.end(), [&](const LostPartition& g) {
        if (g.kind != f.kind || g.size != f.size || g.offset >= f.offset) return false;
        std::array<uint8_t, 512> sec{};
        if (!read_exact_at(source, g.offset, sec)) return false;
        const uint64_t distance = f.kind == FilesystemKind::Fat32 ? uint64_t{le16(sec.data() + 50)} * le16(sec.data() + 11)
                                                                  : uint64_t{12} << std::min<uint8_t>(sec[108], 12);
        return distance != 0 && f.offset - g.offset == distance;
      });
    }
    // A volume whose own size runs past the end of the disk cannot lie there: a boot sector
    // or superblock left from an earlier, larger layout (or a copy inside a file) says so.
    // The NTFS backup boot sector at the end of a volume found from it stays beside it.
    const bool backup_of_found = f.kind == FilesystemKind::Ntfs && f.size && f.offset >= *f.size &&
                                 std::any_of(finds.begin(), finds.end(), [&](const LostPartition& g) {
                                   return g.offset == f.offset - *f.size && g.kind == f.kind && g.size == f.size;
                                 });
    const bool past_end = f.size && !backup_of_found && (f.offset > L || *f.size > L - f.offset);
    if (!is_backup_copy && !past_end) kept.push_back(f);
  }
  // Offsets are unique (a find is never added twice at one offset), so any sort is stable.
  std::sort(kept.begin(), kept.end(),
            [](const LostPartition& x, const LostPartition& y) { return x.offset < y.offset; });
  return kept;
}

}  // namespace vl::storage
