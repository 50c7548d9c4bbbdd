/*
 * Picks the plausible records out of a raw stretch of change journal, then folds them into one
 * entry per file reference. Whatever fails a check is stepped over 8 bytes at a time, so a zeroed
 * or damaged stretch does not end the scan. The fold needs the records in buffer order, because
 * later ones overwrite what earlier ones left.
 */
#include "fs/ntfs/usn.h"

#include "fs/ntfs/bytes.h"
#include "fs/ntfs/record.h"

namespace vl::fs::ntfs {

std::vector<UsnRecord> read_usn_journal(std::span<const uint8_t> b, size_t max_records) {
  std::vector<UsnRecord> out;
  const size_t length = b.size();
  size_t p = 0;
  while (length >= 8 && p <= length - 8 && out.size() < max_records) {
    const uint32_t r = le32(&b[p]);
    // 62 is the 0x3C-byte version 2 header plus one UTF-16 unit. The loop condition keeps length -
    // p from wrapping, and the last test keeps every later read inside the buffer.
    if (r == 0 || r % 8 != 0 || r < 62 || r > 4096 || r > length - p) {
      p += 8;
      continue;
    }
    const uint8_t* rec = b.data() + p;
    const uint16_t version = le16(rec + 4);
    UsnRecord u;
    u.major_version = version;
    size_t name_len_off = 0, min_name_off = 0;
    uint64_t ts = 0;
    if (version == 2) {
      u.file_reference = le64(rec + 0x08);
      u.parent_reference = le64(rec + 0x10);
      u.usn = static_cast<int64_t>(le64(rec + 0x18));
      ts = le64(rec + 0x20);
      u.reason = le32(rec + 0x28);
      name_len_off = 0x38;
      min_name_off = 0x3C;
    } else if (version == 3 && r >= 76 && le64(rec + 0x10) == 0 && le64(rec + 0x20) == 0) {
      // Version 3 references take 16 bytes; only those with a zero upper half get here, so the
      // lower 8 bytes lose nothing.
      u.file_reference = le64(rec + 0x08);
      u.parent_reference = le64(rec + 0x18);
      u.usn = static_cast<int64_t>(le64(rec + 0x28));
      ts = le64(rec + 0x30);
      u.reason = le32(rec + 0x38);
      name_len_off = 0x48;
      min_name_off = 0x4C;
    } else {
      p += 8;
      continue;
    }
    const size_t name_len = le16(rec + name_len_off);
    const size_t name_off = le16(rec + name_len_off + 2);
    if (name_len == 0 || name_len % 2 != 0 || name_off < min_name_off || name_off + name_len > r || u.usn < 0) {
      p += 8;
      continue;
    }
    u.timestamp = ntfs_time_to_unix(ts);
    u.name = utf16le_to_string(std::span<const uint8_t>(rec + name_off, name_len));
    out.push_back(std::move(u));
    p += r;
  }
  return out;
}

UsnMap build_usn_map(const std::vector<UsnRecord>& records) {
  UsnMap map;
  for (const auto& rec : records) {
    auto it = map.find(rec.file_reference);
    if (it == map.end()) {
      // At the limit new files are dropped, but files already in the map are still updated.
      if (map.size() >= kMaxUsnMapEntries) continue;
      it = map.emplace(rec.file_reference, UsnEntry{}).first;
    }
    UsnEntry& e = it->second;
    const uint32_t r = rec.reason & (kUsnReasonRenameOld | kUsnReasonRenameNew);
    // A record with only the old-name bit carries the name being given up, so it fills an empty
    // entry but never replaces a name.
    if (!(r == kUsnReasonRenameOld && !e.name.empty())) {
      e.name = rec.name;
      e.parent_reference = rec.parent_reference;
    }
    if (rec.timestamp && (rec.reason & kUsnReasonFileDelete) != 0) e.delete_time = rec.timestamp;
  }
  return map;
}

}  // namespace vl::fs::ntfs
