/*
 * Recovers file names from a directory index block by testing each 8-byte position for a plausible
 * $FILE_NAME key. The block is fixed up first, then scanned past its live part into the slack,
 * where keys of removed entries can remain. Since no entry length is trusted to find the next key,
 * the checks on parent, times, sizes and name are what separate keys from stray bytes.
 */
#include "fs/ntfs/index.h"

#include <cstring>

#include "fs/ntfs/bytes.h"
#include "fs/ntfs/record.h"

namespace vl::fs::ntfs {

namespace {
// NTFS times count 100 ns units from 1601; the range runs from the start of 1980 up to, but not
// including, 2100.
constexpr uint64_t kTime1980 = 119'600'064'000'000'000ull;
constexpr uint64_t kTime2100 = 157'469'184'000'000'000ull;
constexpr uint64_t kMaxKeySize = uint64_t{1} << 50;
// The fixed part of a $FILE_NAME key; the UTF-16 name follows it.
constexpr size_t kKeyHeader = 66;

bool plausible_time(uint64_t t) { return t >= kTime1980 && t < kTime2100; }

// Rejects control characters, characters that Win32 names cannot hold, and surrogates without
// their partner. A valid pair uses two units, hence the extra step of i.
bool name_units_ok(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint16_t u = le16(p + 2 * i);
    if (u < 0x20) return false;
    switch (u) {
      case 0x22: case 0x2A: case 0x2F: case 0x3A: case 0x3C: case 0x3E: case 0x3F: case 0x5C: case 0x7C:
        return false;
      default:
        break;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= n) return false;
      const uint16_t lo = le16(p + 2 * (i + 1));
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

size_t round8(size_t v) { return (v + 7) & ~size_t{7}; }
}  // namespace

NtfsResult<std::vector<I30Entry>> read_i30_index(std::span<uint8_t> block, uint64_t directory_record,
                                                 uint64_t record_limit) {
  const size_t length = block.size();
  if (length < 40 || std::memcmp(block.data(), "INDX", 4) != 0) return ntfs_fail(NtfsFormatError::bad_signature());
  if (auto fx = apply_fixup(block); !fx) return ntfs_fail(fx.error());
  const uint64_t E = le32(&block[0x18]);
  // E is relative to the index header at 0x18, hence the 24 added here and to both sizes below.
  if (E < 16 || E + 24 >= length) return ntfs_fail(NtfsFormatError::invalid_field("index_entries_offset"));
  const uint64_t end = std::min<uint64_t>(length, static_cast<uint64_t>(le32(&block[0x20])) + 24);
  const uint64_t in_use_end = std::min<uint64_t>(end, static_cast<uint64_t>(le32(&block[0x1C])) + 24);
  std::vector<I30Entry> out;
  // Skips the 24 bytes before the index header and the first entry's 16-byte header: E = 40 puts
  // the first key at 80.
  uint64_t p = round8(static_cast<size_t>(E + 40));
  while (p + kKeyHeader <= end && out.size() < kMaxKeysPerIndexBlock) {
    const uint8_t* k = block.data() + p;
    const uint64_t parent = le64(k);
    const uint64_t created = le64(k + 0x08);
    const uint64_t modified = le64(k + 0x10);
    const size_t n = k[0x40];
    const uint8_t ns = k[0x41];
    // The length test comes before name_units_ok, which reads 2 * n bytes without a bound of its
    // own.
    if (ref_record(parent) != directory_record || !plausible_time(created) || !plausible_time(modified) || n < 1 ||
        ns > 3 || p + kKeyHeader + 2 * n > end || le64(k + 0x28) > kMaxKeySize || le64(k + 0x30) > kMaxKeySize ||
        !name_units_ok(k + kKeyHeader, n)) {
      p += 8;
      continue;
    }
    I30Entry e;
    e.offset = p;
    e.parent_reference = parent;
    e.created = ntfs_time_to_unix(created);
    e.modified = ntfs_time_to_unix(modified);
    e.data_size = le64(k + 0x30);
    e.is_directory = (le32(k + 0x38) & 0x10000000u) != 0;
    e.name_space = ns;
    e.name = utf16le_to_string(std::span<const uint8_t>(k + kKeyHeader, 2 * n));
    e.in_slack = p >= in_use_end;
    // p >= 56 here (E >= 16), so the entry header before the key lies inside the block.
    const uint16_t key_len = le16(k - 6);
    const uint16_t entry_len = le16(k - 8);
    const uint64_t ref = le64(k - 16);
    const uint64_t rn = ref_record(ref);
    // The entry header is believed only if its lengths fit the name. For n = 5 the key must be 76
    // bytes and the entry 96 or 104: 92 rounded up to 8, with or without an 8-byte child pointer.
    // In slack this header may be overwritten while the key survives, so the entry is kept either
    // way.
    e.has_reference = key_len == kKeyHeader + 2 * n && entry_len >= 82 + 2 * n && entry_len <= 98 + 2 * n &&
                      entry_len % 8 == 0 && rn != 0 && rn < record_limit;
    e.file_reference = ref;
    out.push_back(std::move(e));
    // Continues after this name: a key at 80 with n = 5 ends at 156, so the scan resumes at 160.
    p = round8(static_cast<size_t>(p + kKeyHeader + 2 * n));
  }
  return out;
}

}  // namespace vl::fs::ntfs
