#include "storage/raid/raid_evidence.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "domain/text.h"
#include "storage/partition/boot_sector.h"

namespace vl::storage {

namespace {

// Stands for an offset that cannot be represented; it lies past the end of any real source, so a
// damaged field leads nowhere instead of wrapping round to a plausible place.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

// The length is tested first, so a short buffer gives false. The position matters for boot
// sectors, whose names stand at byte 3, behind the jump instruction.
bool starts_with(const std::vector<uint8_t>& b, std::string_view text, size_t at = 0) {
  return b.size() >= at + text.size() && std::memcmp(b.data() + at, text.data(), text.size()) == 0;
}

// FAT32 keeps its type text at byte 82, while FAT12 and FAT16 keep theirs at 54, where the common
// prefix "FAT" covers both. No length is checked: the caller passes a whole boot sector.
bool fat_type_text(const uint8_t* s) { return bytes_equal(s + 82, "FAT32") || bytes_equal(s + 54, "FAT"); }

// An empty code adds points without an evidence text.
void add(CandidateScore& out, uint32_t points, std::string code) {
  out.score += points;
  if (!code.empty()) out.evidence.push_back(std::move(code));
}

// What a candidate reads, with the cross-references it breaks: a folder entry whose target is
// no folder, a record that names another place, a file that does not begin as its name says.
// Through the right layout an intact volume breaks none, and a wrong layout that reads the
// same structures elsewhere breaks some. Agreement is capped, so that a large volume does not
// outweigh the rest of the evidence; a break is not, and costs twice what agreeing earns, so
// that a layout reading fewer of the references right never ties one that reads them all.
struct Tally {
  CandidateScore out;
  uint32_t broken = 0;
  uint64_t against = 0;
  void add_broken(uint32_t count, uint32_t cost) {
    broken += count;
    against += uint64_t{count} * cost;
  }
};

// A verdict on a file's first bytes by the extension of its name, as the FAT check gives one.
SignatureVerdict head_matches_name(std::string_view ext, std::span<const uint8_t> head) {
  if (ext.empty()) return SignatureVerdict::NoVerdict;
  // Builds the 11 bytes of an 8.3 name with blanks for the stem. Cutting the extension at three
  // characters keeps the copy inside the array and turns "docx" into "doc" and "jpeg" into "jpe",
  // which the check knows. Letter case and padding are dealt with there.
  std::array<uint8_t, 11> entry;
  entry.fill(' ');
  std::copy(ext.begin(), ext.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(ext.size(), 3)), entry.begin() + 8);
  return fat_file_signature_matches(entry, head);
}

// Points for files whose heads were judged: each that begins as its name says earns 3 (up to
// a bound); each that does not is a broken reference.
void add_file_signatures(Tally& t, std::string_view code, uint32_t matches, uint32_t judged) {
  if (judged == 0) return;
  add(t.out, 3 * std::min(matches, kNtfsTargetsChecked), fmt::format("{}:{}/{}", code, matches, judged));
  t.add_broken(judged - matches, 6);
}

// The first cluster of a non-resident attribute: the first run of its mapping pairs.
std::optional<uint64_t> first_lcn(std::span<const uint8_t> attr) {
  // The fixed header of a non-resident attribute takes 64 bytes, and its field at 32 says where
  // the mapping pairs begin.
  if (attr.size() < 64) return std::nullopt;
  const size_t runs = le16(attr.data() + 32);
  if (runs >= attr.size()) return std::nullopt;
  const uint8_t head = attr[runs];
  // The low half of the head byte counts the length bytes, the high half the offset bytes. For 21
  // 18 34 56 (hex) that is one length byte, 18, then two offset bytes, low one first, giving
  // cluster 0x5634.
  const size_t len_bytes = head & 0x0F, off_bytes = head >> 4;
  // No offset bytes means a sparse run, which has no cluster on the disk. The last condition keeps
  // the reads below inside the attribute.
  if (len_bytes == 0 || off_bytes == 0 || off_bytes > 7 || runs + 1 + len_bytes + off_bytes > attr.size()) {
    return std::nullopt;
  }
  uint64_t lcn = 0;
  for (size_t i = 0; i < off_bytes; ++i) lcn |= uint64_t{attr[runs + 1 + len_bytes + i]} << (8 * i);
  if (attr[runs + len_bytes + off_bytes] & 0x80) return std::nullopt;  // a first run cannot point backwards
  return lcn;
}

// What one MFT record in use names: its extension (of its last name), where its unnamed data
// and its folder index begin, and for $MFT the bytes of records it holds.
struct NtfsRecordTargets {
  std::string ext;
  std::optional<uint64_t> data_lcn, index_lcn;
  uint64_t data_size = 0;
};

std::optional<NtfsRecordTargets> read_ntfs_record(const BlockSource& src, uint64_t mft, uint64_t record,
                                                  uint64_t number) {
  // Records are addressed as one unbroken table from mft on, which is a byte position and not a
  // cluster. Bit 0 of the flags at 22 marks a record in use; a deleted one may name clusters that
  // hold something else by now.
  auto r = read_bytes_or_none(src, sat_add(mft, sat_mul(number, record)), static_cast<size_t>(record));
  if (!r || !starts_with(*r, "FILE") || !(le16(r->data() + 22) & 1)) return std::nullopt;
  uint8_t* rec = r->data();
  // The update sequence: the last two bytes of every 512 bytes stand in its array.
  const size_t usa = le16(rec + 4), count = le16(rec + 6);
  // The count includes the check value itself, so a 1024-byte record has 3: one check value and
  // two saved tails. Both tests keep the patching below inside the record.
  if (count < 2 || usa + 2 * count > record || (count - 1) * 512 > record) return std::nullopt;
  for (size_t k = 1; k < count; ++k) {
    uint8_t* tail = rec + k * 512 - 2;
    // Every covered tail must carry the check value; one that does not belongs to another write or
    // another place, and the record is dropped. The saved bytes must be back before the attributes
    // are read, since an attribute may run across a tail.
    if (tail[0] != rec[usa] || tail[1] != rec[usa + 1]) return std::nullopt;
    tail[0] = rec[usa + 2 * k];
    tail[1] = rec[usa + 2 * k + 1];
  }
  NtfsRecordTargets t;
  for (size_t at = le16(rec + 20); at + 16 <= record;) {
    const uint32_t type = le32(rec + at), length = le32(rec + at + 4);
    // Stops at the end marker or at a length that cannot be right. A length below 16 would let the
    // loop stand still or reread the same bytes, and one beyond the record would lead out of the
    // buffer.
    if (type == 0xFFFFFFFF || length < 16 || length > record - at) break;
    const std::span<const uint8_t> attr(rec + at, length);
    const bool resident = attr[8] == 0;
    // Type 0x30 is a file name: its length in UTF-16 units stands at byte 64 of the content, the
    // text from byte 66. A later name replaces an earlier one, so a long name stored after its
    // short form decides.
    if (type == 0x30 && resident && length >= 24) {
      const size_t content = le16(attr.data() + 20);
      const size_t name_len = content + 64 < length ? attr[content + 64] : 0;
      if (content + 66 + 2 * name_len <= length) {
        std::string name;
        for (size_t i = 0; i < name_len; ++i) {
          const uint16_t unit = le16(attr.data() + content + 66 + 2 * i);
          // Units beyond ASCII become '?', which is enough here because the known extensions are
          // plain ASCII.
          name.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
        }
        const size_t dot = name.rfind('.');
        t.ext = dot == std::string::npos ? std::string() : name.substr(dot + 1, 3);
      }
    } else if (type == 0x80 && !resident && attr[9] == 0) {
      // Data held in the record itself is resident and names no cluster, so small files drop out.
      // A name length of zero at byte 9 picks the unnamed stream.
      t.data_lcn = first_lcn(attr);
      // Byte 56 holds the initialised length, so for the table itself the part that was never
      // written is left out of the sampling.
      if (length >= 64) t.data_size = le64(attr.data() + 56);
    } else if (type == 0xA0 && !resident) {
      t.index_lcn = first_lcn(attr);
    }
    at += length;
  }
  return t;
}

// Follows MFT records spread over the whole table to the clusters they name: a folder's index
// blocks begin with "INDX", and a file's first bytes carry the signature its name's extension
// promises (as the FAT check asks of its entries). Files are laid out as the table fills, so
// records from all of it reach data all over the volume.
void ntfs_record_targets(const BlockSource& src, uint64_t start, uint64_t mft, uint64_t record, uint64_t cluster,
                         Tally& tally) {
  const auto table = read_ntfs_record(src, mft, record, 0);
  if (!table || table->data_size < record) return;
  const uint64_t records = table->data_size / record;
  const uint64_t samples = std::min(records, kNtfsRecordsFollowed);
  uint32_t indexes = 0, broken_indexes = 0, files = 0, judged = 0;
  for (uint64_t k = 0; k < samples; ++k) {
    // k * records / samples, without the product overflowing on a table size no volume has.
    const uint64_t number = records / samples * k + records % samples * k / samples;
    const auto t = read_ntfs_record(src, mft, record, number);
    if (!t) continue;
    if (t->index_lcn && indexes < kNtfsTargetsChecked) {
      auto head = read_bytes_or_none(src, sat_add(start, sat_mul(*t->index_lcn, cluster)), 8);
      if (head) ++(starts_with(*head, "INDX") ? indexes : broken_indexes);
    }
    if (t->data_lcn && !t->ext.empty()) {
      auto head = read_bytes_or_none(src, sat_add(start, sat_mul(*t->data_lcn, cluster)), 16);
      const auto verdict = head ? head_matches_name(t->ext, *head) : SignatureVerdict::NoVerdict;
      judged += verdict != SignatureVerdict::NoVerdict ? 1u : 0u;
      files += verdict == SignatureVerdict::Match ? 1u : 0u;
    }
  }
  if (indexes > 0) add(tally.out, 4 * indexes, fmt::format("ntfs_index_blocks:{}", indexes));
  tally.add_broken(broken_indexes, 8);
  add_file_signatures(tally, "ntfs_file_signatures", files, judged);
}

bool try_ntfs(const BlockSource& src, uint64_t start, Tally& tally) {
  CandidateScore& out = tally.out;
  auto boot = read_bytes_or_none(src, start, 512);
  if (!boot || !starts_with(*boot, "NTFS    ", 3)) return false;
  const uint8_t* b = boot->data();
  const uint64_t bps = le16(b + 11);
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return false;
  const uint8_t spc_byte = b[13];
  if (spc_byte == 0) return false;
  const uint64_t spc = spc_byte <= 128 ? spc_byte : uint64_t{1} << std::min(256 - spc_byte, 31);
  const uint64_t cluster = bps * spc;
  const int8_t c = static_cast<int8_t>(b[64]);
  const uint64_t record = c > 0 ? static_cast<uint64_t>(c) * cluster : uint64_t{1} << std::min(std::max(-c, 9), 16);
  if (record < 512 || record > 65536) return false;
  add(out, 20, "ntfs_boot_sector");
  out.filesystem = "ntfs";
  uint64_t mft_rel;
  if (__builtin_mul_overflow(cluster, le64(b + 48), &mft_rel) || start > kU64Max - mft_rel) return true;
  const uint64_t mft = start + mft_rel;
  uint32_t points = 0, read = 0, misplaced = 0;
  std::optional<std::vector<uint8_t>> record0;
  auto sample = [&](uint64_t number) {
    auto r = read_bytes_or_none(src, sat_add(mft, sat_mul(number, record)), 64);
    if (!r) return;
    ++read;
    if (!starts_with(*r, "FILE")) return;
    // Records whose update sequence starts at 48 or later hold their own number at 44 (older
    // ones have no such field there): one in use that names another number lies out of its
    // place. Records never used may carry 0 there.
    const bool numbered = le16(r->data() + 4) >= 48 && (le16(r->data() + 22) & 1);
    if (le32(r->data() + 44) == number) {
      points += 2;
    } else if (numbered) {
      ++misplaced;
    } else {
      points += 1;
    }
    if (number == 0) record0 = std::move(r);
  };
  for (uint64_t i = 0; i < 64; ++i) sample(i);
  for (uint64_t i = 64; i <= 4032; i += 64) sample(i);
  add(out, points, fmt::format("mft_records:{}/{}", points, 2 * read));
  tally.add_broken(misplaced, 4);
  if (record0) {
    auto mirror = read_bytes_or_none(src, sat_add(start, sat_mul(cluster, le64(b + 56))), 64);
    if (mirror && *mirror == *record0) add(out, 10, "ntfs_mftmirr_matches");
  }
  // The copy of the boot sector in the volume's last sector, and where the first records'
  // folders and files say their data lies: both far past the first stripes of a set, where
  // only the right layout still reads what the records describe.
  const uint64_t total = le64(b + 40);
  if (total != 0) {
    auto backup = read_bytes_or_none(src, sat_add(start, sat_mul(total, bps)), 512);
    if (backup && *backup == *boot) add(out, 10, "ntfs_backup_boot_sector");
  }
  ntfs_record_targets(src, start, mft, record, cluster, tally);
  return true;
}

// Walks the folder tree from the root through the inode tables of the groups its folders lie
// in: each folder's first block must begin with its own "." and its parent's ".." entries, and
// the first block of a file whose name has a known extension must begin as that kind does.
void ext_tree_targets(const BlockSource& src, uint64_t start, const uint8_t* s, uint64_t block, uint64_t first,
                      size_t desc, Tally& tally) {
  const uint64_t per_group = le32(s + 40);
  const uint64_t inode_size = le32(s + 76) >= 1 ? le16(s + 88) : 128;
  const bool file_types = (le32(s + 96) & 0x2) != 0;
  if (per_group == 0 || inode_size < 128 || inode_size > block) return;
  // The first block of an inode's data, when it is a folder (dir) or any file. An inode that
  // was read but cannot be a folder's or a file's (a zero or garbled one) is marked garbled;
  // one whose data lies inline or behind an extent index gives no block and no verdict.
  auto first_block = [&](uint64_t ino, bool& dir, bool& garbled) -> std::optional<uint64_t> {
    garbled = false;
    if (ino == 0) return std::nullopt;
    const uint64_t group = (ino - 1) / per_group, index = (ino - 1) % per_group;
    auto d = read_bytes_or_none(src, sat_add(start, sat_add(sat_mul(first + 1, block), sat_mul(group, desc))), desc);
    if (!d) return std::nullopt;
    const uint64_t table = le32(d->data() + 8) | (desc >= 64 ? uint64_t{le32(d->data() + 0x28)} << 32 : 0);
    auto inode = read_bytes_or_none(src, sat_add(start, sat_add(sat_mul(table, block), sat_mul(index, inode_size))), 128);
    if (!inode) return std::nullopt;
    const uint8_t* i = inode->data();
    const uint16_t kind = le16(i) & 0xF000;
    dir = kind == 0x4000;
    garbled = kind != 0x4000 && kind != 0x8000;
    if (garbled || (le32(i + 32) & 0x10000000)) return std::nullopt;  // inline data
    if (le32(i + 32) & 0x80000) {  // extents: a leaf at the top, its first extent
      const uint8_t* h = i + 40;
      garbled = le16(h) != 0xF30A;
      if (garbled || le16(h + 2) == 0 || le16(h + 6) != 0) return std::nullopt;
      return uint64_t{le16(h + 12 + 6)} << 32 | le32(h + 12 + 8);
    }
    const uint64_t b = le32(i + 40);
    return b == 0 ? std::nullopt : std::optional<uint64_t>(b);
  };
  struct Folder {
    uint64_t ino, parent;
  };
  std::vector<Folder> stack{{2, 2}};
  uint32_t folders = 0, broken = 0, reads = 0, matches = 0, judged = 0, looked_up = 0;
  const size_t dir_bytes = static_cast<size_t>(std::min<uint64_t>(block, 4096));
  while (!stack.empty() && reads < kMaxFatDirectoryReads) {
    const Folder f = stack.back();
    stack.pop_back();
    ++reads;
    // Each folder here is named as one by its parent's entry (the root by the volume): an
    // inode that is no folder's, or a first block without its "." and "..", is a break.
    bool dir = false, garbled = false;
    const auto at = first_block(f.ino, dir, garbled);
    if (garbled || (at && !dir)) ++broken;
    if (!at || !dir) continue;
    auto data = read_bytes_or_none(src, sat_add(start, sat_mul(*at, block)), dir_bytes);
    if (!data) continue;
    const uint8_t* e = data->data();
    const size_t dot_len = le16(e + 4);
    const uint8_t* dd = e + std::min(dot_len, dir_bytes - 12);
    if (le32(e) != f.ino || e[6] != 1 || e[8] != '.' || dot_len < 12 || dot_len + 12 > dir_bytes ||
        le32(dd) != f.parent || dd[6] != 2 || dd[8] != '.' || dd[9] != '.') {
      ++broken;
      continue;
    }
    ++folders;
    for (size_t off = dot_len + le16(dd + 4); off + 8 <= dir_bytes;) {
      const uint8_t* x = e + off;
      const size_t rec = le16(x + 4), len = x[6];
      if (rec < 8 || off + rec > dir_bytes || 8 + len > rec) break;
      off += rec;
      const uint64_t ino = le32(x);
      if (ino == 0 || len == 0) continue;
      const std::string_view name(reinterpret_cast<const char*>(x + 8), len);
      const uint8_t type = file_types ? x[7] : 0;
      if (type == 2) {
        if (stack.size() < kMaxFatDirectoryStack) stack.push_back({ino, f.ino});
      } else if (type == 1 && looked_up < 2 * kNtfsTargetsChecked) {
        const size_t dot = name.rfind('.');
        // Only names whose extension gives a verdict are worth the inode's reads.
        if (dot == std::string_view::npos || head_matches_name(name.substr(dot + 1), {}) == SignatureVerdict::NoVerdict) {
          continue;
        }
        ++looked_up;
        bool is_dir = false, file_garbled = false;  // a garbled file inode gives no head to judge
        const auto head_at = first_block(ino, is_dir, file_garbled);
        auto head = head_at ? read_bytes_or_none(src, sat_add(start, sat_mul(*head_at, block)), 16) : std::nullopt;
        const auto verdict = head ? head_matches_name(name.substr(dot + 1), *head) : SignatureVerdict::NoVerdict;
        judged += verdict != SignatureVerdict::NoVerdict ? 1u : 0u;
        matches += verdict == SignatureVerdict::Match ? 1u : 0u;
      }
    }
  }
  if (folders > 0) add(tally.out, 4 * std::min<uint32_t>(folders, 16), fmt::format("ext_directories:{}", folders));
  tally.add_broken(broken, 8);
  add_file_signatures(tally, "ext_file_signatures", matches, judged);
}

bool try_ext(const BlockSource& src, uint64_t start, Tally& tally) {
  CandidateScore& out = tally.out;
  auto sb = read_bytes_or_none(src, sat_add(start, 1024), 1024);
  if (!sb) return false;
  const uint8_t* s = sb->data();
  if (le16(s + 56) != 0xEF53) return false;
  const uint32_t log = le32(s + 24);
  if (log > 6) return false;
  const uint64_t bpg = le32(s + 32);
  if (bpg == 0 || bpg > (uint64_t{8192} << log)) return false;
  const uint64_t block = uint64_t{1024} << log;
  add(out, 20, "ext_superblock");
  out.filesystem = "ext";
  const uint64_t blocks = le32(s + 4);
  const uint64_t first = le32(s + 20);
  uint32_t backups = 0;
  for (uint64_t group : {1u, 3u, 5u, 7u, 9u, 25u, 27u, 49u, 81u}) {
    const uint64_t at_block = group * bpg + first;
    if (at_block >= blocks) break;
    auto copy = read_bytes_or_none(src, sat_add(start, sat_mul(at_block, block)), 1024);
    if (copy && le16(copy->data() + 56) == 0xEF53 && le16(copy->data() + 90) == group) {
      ++backups;
      out.score += 6;
    }
  }
  if (backups > 0) out.evidence.push_back(fmt::format("ext_backup_superblocks:{}", backups));
  size_t desc = 32;
  if ((s[96] & 0x80) && le16(s + 254) > 32) desc = le16(s + 254);
  auto table = read_bytes_or_none(src, sat_add(start, sat_mul(first + 1, block)), 2048);
  if (table) {
    const size_t limit = std::min<size_t>(2048 / desc, 32);
    uint32_t count = 0;
    uint64_t previous = 0;
    for (size_t i = 0; i < limit; ++i) {
      const uint64_t bitmap = le32(table->data() + i * desc);
      if (bitmap == 0 || bitmap >= blocks || bitmap < previous) break;
      previous = bitmap;
      ++count;
    }
    if (count > 1) add(out, std::min<uint32_t>(count, 16), fmt::format("ext_group_descriptors:{}", count));
  }
  ext_tree_targets(src, start, s, block, first, desc, tally);
  return true;
}

bool try_exfat(const BlockSource& src, uint64_t start, Tally& tally) {
  CandidateScore& out = tally.out;
  auto boot = read_bytes_or_none(src, start, 512);
  if (!boot || !starts_with(*boot, "EXFAT   ", 3)) return false;
  const uint8_t* b = boot->data();
  const uint32_t sector_shift = b[108], cluster_shift = b[109];
  if (sector_shift > 12 || cluster_shift > 25) return false;
  const uint64_t fat = sat_add(start, static_cast<uint64_t>(le32(b + 80)) << sector_shift);
  const uint64_t heap = sat_add(start, static_cast<uint64_t>(le32(b + 88)) << sector_shift);
  const uint64_t root = le32(b + 96);
  add(out, 20, "exfat_boot_sector");
  out.filesystem = "exfat";
  auto media = read_bytes_or_none(src, fat, 8);
  if (media && le32(media->data()) == 0xFFFFFFF8) add(out, 8, "exfat_fat_media");
  if (root > 1) {
    const uint64_t cluster_bytes = uint64_t{1} << (sector_shift + cluster_shift);
    auto dir = read_bytes_or_none(src, sat_add(heap, sat_mul(root - 2, cluster_bytes)), 512);
    if (dir) {
      uint32_t known = 0;
      for (size_t e = 0; e < 512; e += 32) {
        const uint8_t type = (*dir)[e];
        if (type == 0x81 || type == 0x82 || type == 0x83 || type == 0x85) ++known;
      }
      if (known > 0) add(out, 4 * std::min<uint32_t>(known, 4), "exfat_root_directory");
    }
  }
  return true;
}

bool try_fat(const BlockSource& src, uint64_t start, Tally& tally) {
  CandidateScore& out = tally.out;
  auto boot = read_bytes_or_none(src, start, 512);
  if (!boot) return false;
  const uint8_t* b = boot->data();
  if (!has_boot_signature(b)) return false;
  const uint64_t bps = le16(b + 11);
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return false;
  const uint64_t reserved = le16(b + 14);
  const uint64_t fats = b[16];
  const uint64_t spf16 = le16(b + 22);
  const uint64_t spf = spf16 != 0 ? spf16 : le32(b + 36);
  if (reserved == 0 || (fats != 1 && fats != 2) || spf == 0 || !fat_type_text(b)) return false;
  add(out, 15, "fat_boot_sector");
  out.filesystem = "fat";
  const uint64_t fat1 = sat_add(start, bps * reserved);
  if (auto first = read_bytes_or_none(src, fat1, 1); first && (*first)[0] == b[21]) out.score += 5;
  if (fats == 2) {
    const uint64_t fat_size = sat_mul(spf, bps);
    const uint64_t fat2 = sat_add(fat1, fat_size);
    const uint64_t step = fat_size / 16;
    uint32_t equal = 0;
    for (uint64_t i = 0; i < 16; ++i) {
      const uint64_t p = (i * step) / 4096 * 4096;
      if (p + 4096 > fat_size) break;
      auto x = read_bytes_or_none(src, sat_add(fat1, p), 4096);
      auto y = read_bytes_or_none(src, sat_add(fat2, p), 4096);
      if (x && y && *x == *y && std::any_of(x->begin(), x->end(), [](uint8_t v) { return v != 0; })) ++equal;
    }
    if (equal > 0) add(out, 2 * equal, fmt::format("fat_copies_match:{}", equal));
  }
  const uint64_t spc = b[13];
  if (!is_pow2(spc)) return true;
  const uint64_t root_region = sat_add(start, sat_mul(bps, sat_add(reserved, sat_mul(fats, spf))));
  const uint64_t root_bytes = static_cast<uint64_t>(le16(b + 17)) * 32;
  const uint64_t heap = sat_add(root_region, (root_bytes + bps - 1) / bps * bps);
  const uint64_t cluster = bps * spc;
  const auto cluster_pos = [&](uint64_t c) { return sat_add(heap, sat_mul(c - 2, cluster)); };
  std::vector<uint64_t> stack;
  if (spf16 != 0) {
    stack.push_back(root_region);
  } else if (le32(b + 44) >= 2) {
    stack.push_back(cluster_pos(le32(b + 44)));
  }
  uint32_t subdirs = 0, matches = 0, broken_dirs = 0, mismatches = 0;
  int reads = 0;
  const size_t dir_bytes = static_cast<size_t>(std::min<uint64_t>(cluster, kMaxFatDirectoryBytes));
  while (!stack.empty() && reads < kMaxFatDirectoryReads) {
    const uint64_t at = stack.back();
    stack.pop_back();
    ++reads;
    auto dir = read_bytes_or_none(src, at, dir_bytes);
    if (!dir) continue;
    for (size_t e = 0; e + 32 <= dir->size(); e += 32) {
      const uint8_t* d = dir->data() + e;
      if (d[0] == 0) break;
      if (d[0] == 0x2E || d[11] == 0x0F) continue;
      const uint64_t first_cluster = static_cast<uint64_t>(le16(d + 20)) * 65536 + le16(d + 26);
      const uint8_t attr = d[11];
      if (!(attr & 0x10) && !(attr & 0x08)) {
        if (le32(d + 28) >= 16 && first_cluster >= 2 && matches < kMaxFatSignatureMatches) {
          auto head = read_bytes_or_none(src, cluster_pos(first_cluster), 16);
          const auto verdict = head ? fat_file_signature_matches(std::span(d, 32), *head) : SignatureVerdict::NoVerdict;
          matches += verdict == SignatureVerdict::Match ? 1u : 0u;
          // A deleted file's clusters may hold another's data since; a live one's may not.
          mismatches += verdict == SignatureVerdict::Mismatch && d[0] != 0xE5 ? 1u : 0u;
        }
      } else if ((attr & 0x10) && !(attr & 0x08) && d[0] != 0xE5 && first_cluster >= 2) {
        auto sub = read_bytes_or_none(src, cluster_pos(first_cluster), 64);
        if (sub && (*sub)[0] == 0x2E && (*sub)[1] == 0x20 && (*sub)[32] == 0x2E && (*sub)[33] == 0x2E &&
            (*sub)[34] == 0x20) {
          ++subdirs;
          if (stack.size() < kMaxFatDirectoryStack) stack.push_back(cluster_pos(first_cluster));
        } else if (sub) {
          ++broken_dirs;
        }
      }
    }
  }
  if (subdirs > 0) add(out, 4 * std::min<uint32_t>(subdirs, 16), fmt::format("fat_subdirectories:{}", subdirs));
  if (matches > 0) add(out, 3 * matches, fmt::format("fat_file_signatures:{}", matches));
  tally.add_broken(broken_dirs, 8);
  tally.add_broken(mismatches, 6);
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> read_bytes_or_none(const BlockSource& source, uint64_t offset, size_t length) {
  std::vector<uint8_t> buf(length, 0);
  if (!read_exact_at(source, offset, buf)) return std::nullopt;
  return buf;
}

std::optional<std::string> detect_start_signature(const BlockSource& source) {
  auto s0 = read_bytes_or_none(source, 0, 512);
  if (!s0) return std::nullopt;
  if (starts_with(*s0, "NTFS    ", 3)) return "ntfs";
  if (starts_with(*s0, "EXFAT   ", 3)) return "exfat";
  // Asked before the boot signature, since ext leaves its first 1024 bytes to boot code that may
  // well carry one.
  if (auto sb = read_bytes_or_none(source, 1024, 512); sb && le16(sb->data() + 56) == 0xEF53) return "ext";
  const uint8_t* b = s0->data();
  if (has_boot_signature(b)) {
    if (fat_type_text(b)) return "fat";
    // Must come before the MBR test: a GPT disk has a protective MBR whose type byte is set too.
    if (auto s1 = read_bytes_or_none(source, 512, 8); s1 && starts_with(*s1, "EFI PART")) return "gpt";
    if (b[450] || b[466] || b[482] || b[498]) return "mbr";
  }
  return std::nullopt;
}

CandidateScore score_raid_candidate(const BlockSource& raid) {
  Tally tally;
  CandidateScore& out = tally.out;
  auto s0 = read_bytes_or_none(raid, 0, 512);
  if (!s0) return out;
  const uint64_t len = raid.len();
  const uint8_t* b = s0->data();
  uint64_t start = 0;
  if (starts_with(*s0, "NTFS    ", 3) || starts_with(*s0, "EXFAT   ", 3)) {
    start = 0;
  } else if (auto s1 = has_boot_signature(b) ? read_bytes_or_none(raid, 512, 512) : std::nullopt;
             s1 && starts_with(*s1, "EFI PART")) {
    add(out, 10, "gpt_header");
    if (len >= 1024) {
      auto backup = read_bytes_or_none(raid, len / 512 * 512 - 512, 8);
      if (backup && starts_with(*backup, "EFI PART")) add(out, 20, "gpt_backup_header");
    }
    const uint64_t array_lba = le64(s1->data() + 72);
    if (array_lba < (uint64_t{1} << 55)) {
      auto entry = read_bytes_or_none(raid, array_lba * 512, 128);
      if (entry) start = sat_mul(le64(entry->data() + 32), 512);
    }
  } else if (has_boot_signature(b) && !fat_type_text(b)) {
    for (int i = 0; i < 4; ++i) {
      if (b[450 + 16 * i] != 0) {
        add(out, 5, "mbr_partition_table");
        start = static_cast<uint64_t>(le32(b + 454 + 16 * i)) * 512;
        break;
      }
    }
  }
  if (start >= len) return out;
  if (!try_ntfs(raid, start, tally) && !try_ext(raid, start, tally) && !try_exfat(raid, start, tally)) {
    try_fat(raid, start, tally);
  }
  if (tally.broken > 0) {
    out.evidence.push_back(fmt::format("references_broken:{}", tally.broken));
    out.score = tally.against < out.score ? out.score - static_cast<uint32_t>(tally.against) : 0;
  }
  return out;
}

SignatureVerdict fat_file_signature_matches(std::span<const uint8_t> entry, std::span<const uint8_t> head) {
  if (entry.size() < 11) return SignatureVerdict::NoVerdict;
  std::string_view raw(reinterpret_cast<const char*>(entry.data() + 8), 3);
  if (!is_valid_utf8(raw)) return SignatureVerdict::NoVerdict;
  std::string ext(raw);
  // Drops the padding, so that "7Z " compares equal to "7Z".
  while (!ext.empty() && (ext.back() == ' ' || ext.back() == '\t' || ext.back() == '\r' || ext.back() == '\n' ||
                          ext.back() == '\v' || ext.back() == '\f')) {
    ext.pop_back();
  }
  for (char& c : ext) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto begins = [&](std::initializer_list<uint8_t> sig, size_t at = 0) {
    if (head.size() < at + sig.size()) return false;
    return std::equal(sig.begin(), sig.end(), head.begin() + static_cast<std::ptrdiff_t>(at));
  };
  auto verdict = [](bool ok) { return ok ? SignatureVerdict::Match : SignatureVerdict::Mismatch; };
  if (ext == "7Z") return verdict(begins({0x37, 0x7A, 0xBC, 0xAF}));
  if (ext == "JPG" || ext == "JPE") return verdict(begins({0xFF, 0xD8, 0xFF}));
  if (ext == "PNG") return verdict(begins({0x89, 0x50, 0x4E, 0x47}));
  if (ext == "GIF") return verdict(begins({'G', 'I', 'F', '8'}));
  if (ext == "PDF") return verdict(begins({'%', 'P', 'D', 'F'}));
  if (ext == "BMP") return verdict(begins({'B', 'M'}));
  // Office names accept both containers, because "docx" arrives here as "DOC" and is a ZIP file
  // inside.
  if (ext == "ZIP" || ext == "DOC" || ext == "XLS" || ext == "PPT" || ext == "HWP") {
    return verdict(begins({0x50, 0x4B, 0x03, 0x04}) || begins({0xD0, 0xCF, 0x11, 0xE0}));
  }
  // These files open with a 4-byte box size, so "ftyp" stands at byte 4.
  if (ext == "MP4" || ext == "MOV" || ext == "M4A" || ext == "HEI") return verdict(begins({'f', 't', 'y', 'p'}, 4));
  if (ext == "RAR") return verdict(begins({'R', 'a', 'r', '!'}));
  // An unknown extension is no mismatch, or text files would count against the right layout.
  return SignatureVerdict::NoVerdict;
}

}  // namespace vl::storage
