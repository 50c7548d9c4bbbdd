/*
 * Decodes NTFS file records and their parts: fixups, data runs, attribute values and attribute
 * lists. A record passes through apply_fixup, then parse_file_record walks its attributes and
 * hands $DATA and index attributes to parse_attribute_value, which decodes runs through
 * decode_data_runs. Damage to the record header fails the parse, whereas damage to an attribute is
 * noted as a code in the record's corruption list, so that whatever else can be read is kept.
 */
#include "fs/ntfs/record.h"

#include <algorithm>
#include <cstring>

#include "domain/text.h"
#include "fs/ntfs/bytes.h"
#include "fs/ntfs/codes.h"

namespace vl::fs::ntfs {

namespace {
constexpr uint64_t kUnixEpochSeconds = 11'644'473'600ull;

// Keeps each code once, however many attributes show the same damage.
void add_code(std::vector<std::string_view>& list, std::string_view code) {
  if (std::find(list.begin(), list.end(), code) == list.end()) list.push_back(code);
}
}  // namespace

// Zero means no time was set. The division drops fractions of a second, and dates before 1970 come
// out negative; 116,444,736,000,000,000 gives 0.
std::optional<int64_t> ntfs_time_to_unix(uint64_t t) {
  if (t == 0) return std::nullopt;
  return static_cast<int64_t>(t / 10'000'000ull) - static_cast<int64_t>(kUnixEpochSeconds);
}

std::string utf16le_to_string(std::span<const uint8_t> bytes) { return vl::utf16le_bytes_to_utf8(bytes); }

// Restores the last two bytes of each sector, which NTFS replaces on disk with a check value. The
// update sequence array holds that value first, then the original pairs. A 1024-byte record with
// usa_count 3 has 2 sectors of 512 bytes.
NtfsResult<void> apply_fixup(std::span<uint8_t> buf) {
  const size_t length = buf.size();
  if (length < 8) return ntfs_fail(NtfsFormatError::too_short());
  const uint16_t usa_offset = le16(&buf[4]);
  const uint16_t usa_count = le16(&buf[6]);
  if (usa_count < 2) return ntfs_fail(NtfsFormatError::invalid_field("usa_count"));
  const size_t sectors = usa_count - 1u;
  if (length % sectors != 0) return ntfs_fail(NtfsFormatError::invalid_field("usa_count"));
  const size_t stride = length / sectors;
  if (stride < 256 || !is_pow2(stride)) return ntfs_fail(NtfsFormatError::invalid_field("usa_count"));
  // The array must lie in the first sector and end before its last two bytes, since those are
  // overwritten during the repair.
  if (usa_offset < 8 || static_cast<size_t>(usa_offset) + 2u * usa_count > stride - 2) {
    return ntfs_fail(NtfsFormatError::invalid_field("usa_offset"));
  }
  const uint8_t u0 = buf[usa_offset];
  const uint8_t u1 = buf[usa_offset + 1u];
  // All sectors are checked before any is changed, so a mismatch leaves the buffer untouched. It
  // must also run only once per buffer: after the repair the check values are gone.
  for (size_t i = 1; i <= sectors; ++i) {
    if (buf[i * stride - 2] != u0 || buf[i * stride - 1] != u1) return ntfs_fail(NtfsFormatError::mismatch(i - 1));
  }
  for (size_t i = 1; i <= sectors; ++i) {
    buf[i * stride - 2] = buf[usa_offset + 2 * i];
    buf[i * stride - 1] = buf[usa_offset + 2 * i + 1];
  }
  return {};
}

// Decodes a run list up to its zero byte or the end of the span. Each header's low nibble gives
// the size of the length field, its high nibble that of the signed cluster delta. Bytes 21 08 00
// 10 give 8 clusters at 4096; 11 04 F0 then gives 4 clusters at 4080, 16 below the previous start.
NtfsResult<std::vector<DataRun>> decode_data_runs(std::span<const uint8_t> b, uint64_t total_clusters) {
  std::vector<DataRun> runs;
  size_t pos = 0;
  int64_t lcn = 0;
  uint64_t sum = 0;
  while (pos < b.size() && b[pos] != 0) {
    const uint8_t header = b[pos];
    const unsigned L = header & 0x0F;
    const unsigned H = header >> 4;
    if (L < 1 || L > 8 || H > 8) return ntfs_fail(NtfsFormatError::invalid_run("header"));
    // pos is below b.size() here, so the subtraction cannot wrap; the check covers every byte read
    // below.
    if (1 + L + H > b.size() - pos) return ntfs_fail(NtfsFormatError::invalid_run("truncated"));
    uint64_t length = 0;
    for (unsigned i = 0; i < L; ++i) length |= static_cast<uint64_t>(b[pos + 1 + i]) << (8 * i);
    uint64_t new_sum = 0;
    if (length < 1 || length > total_clusters || !add_ok(sum, length, new_sum)) {
      return ntfs_fail(NtfsFormatError::invalid_run("length"));
    }
    sum = new_sum;
    DataRun run;
    run.length = length;
    // A run without a delta is a hole: run.lcn is not set and lcn stays, so the next delta counts
    // from the last run that has a location.
    if (H > 0) {
      uint64_t raw = 0;
      for (unsigned i = 0; i < H; ++i) raw |= static_cast<uint64_t>(b[pos + 1 + L + i]) << (8 * i);
      // Extends the sign from the delta's top byte: F0 in one byte becomes -16. Eight bytes
      // already fill the value, and a shift by 64 would be undefined.
      if (H < 8 && (b[pos + L + H] & 0x80) != 0) raw |= ~uint64_t{0} << (8 * H);
      const auto delta = static_cast<int64_t>(raw);
      int64_t next = 0;
      if (__builtin_add_overflow(lcn, delta, &next)) return ntfs_fail(NtfsFormatError::invalid_run("lcn"));
      if (next < 0) return ntfs_fail(NtfsFormatError::invalid_run("negative lcn"));
      uint64_t end = 0;
      if (!add_ok(static_cast<uint64_t>(next), length, end) || end > total_clusters) {
        return ntfs_fail(NtfsFormatError::invalid_run("lcn out of volume"));
      }
      lcn = next;
      run.lcn = static_cast<uint64_t>(next);
    }
    if (runs.size() >= kMaxDataRuns) return ntfs_fail(NtfsFormatError::limit("too many data runs"));
    runs.push_back(run);
    pos += 1 + L + H;
  }
  return runs;
}

// Does not fail: a damaged attribute comes back with Corrupt content, and the reason is added to
// the caller's corruption list.
AttributeValue parse_attribute_value(std::span<const uint8_t> a, bool non_resident, uint16_t flags,
                                     uint64_t total_clusters, std::vector<std::string_view>& corruption) {
  AttributeValue v;
  v.flags = flags;
  const size_t L = a.size();
  if (non_resident) {
    // The offset is read only if its two bytes are present; otherwise 0 fails the test below.
    const uint16_t run_offset = L >= 0x22 ? le16(&a[0x20]) : 0;
    if (L < 64 || run_offset < 64 || run_offset > L) {
      add_code(corruption, codes::kNonResidentHeaderCorrupt);
      v.content = AttributeContent::Corrupt;
      return v;
    }
    v.starting_vcn = le64(&a[0x10]);
    v.compression_unit = a[0x22];
    // The VCN and compression unit are set before this, so they stay filled in even if the runs
    // turn out invalid. A run offset equal to L gives an empty run list.
    auto runs = decode_data_runs(a.subspan(run_offset), total_clusters);
    if (!runs) {
      add_code(corruption, codes::kDataRunsInvalid);
      v.content = AttributeContent::Corrupt;
      return v;
    }
    v.content = AttributeContent::NonResident;
    v.runs = std::move(*runs);
    v.allocated_size = le64(&a[0x28]);
    v.data_size = le64(&a[0x30]);
    v.initialized_size = le64(&a[0x38]);
    return v;
  }
  // 22 bytes are needed to reach the end of the offset field at 0x14, so the size test must come
  // first.
  if (L < 22 || static_cast<size_t>(le16(&a[0x14])) + le32(&a[0x10]) > L) {
    add_code(corruption, codes::kResidentValueOutOfBounds);
    v.content = AttributeContent::Corrupt;
    return v;
  }
  const size_t off = le16(&a[0x14]);
  const size_t len = le32(&a[0x10]);
  v.content = AttributeContent::Resident;
  v.resident.assign(a.begin() + static_cast<std::ptrdiff_t>(off), a.begin() + static_cast<std::ptrdiff_t>(off + len));
  return v;
}

namespace {
// The resident value of an attribute, or nothing when it does not fit.
std::optional<std::span<const uint8_t>> resident_value(std::span<const uint8_t> a) {
  if (a.size() < 22) return std::nullopt;
  const uint64_t off = le16(&a[0x14]);
  const uint64_t len = le32(&a[0x10]);
  if (off + len > a.size()) return std::nullopt;
  return a.subspan(off, len);
}
}  // namespace

// Walks the attributes from the first offset to the end marker. It does not undo the sector check
// values itself, so apply_fixup has to run on the buffer first. NamesOnly keeps just $FILE_NAME
// attributes, NamesAndData adds unnamed $DATA; skipped attributes still count towards the limit.
NtfsResult<ParsedFileRecord> parse_file_record(std::span<const uint8_t> buf, uint64_t total_clusters,
                                               RecordDetail detail) {
  const size_t length = buf.size();
  if (length < 48) return ntfs_fail(NtfsFormatError::too_short());
  if (std::memcmp(buf.data(), "FILE", 4) != 0) return ntfs_fail(NtfsFormatError::bad_signature());
  ParsedFileRecord rec;
  rec.sequence_number = le16(&buf[0x10]);
  rec.hard_link_count = le16(&buf[0x12]);
  const uint16_t first = le16(&buf[0x14]);
  rec.flags = le16(&buf[0x16]);
  uint64_t limit = le32(&buf[0x18]);
  rec.base_reference = le64(&buf[0x20]);
  // An oversized used length is noted and cut to the buffer, so the walk below cannot leave it.
  if (limit > length) {
    add_code(rec.corruption, codes::kBytesUsedExceedsRecord);
    limit = length;
  }
  if (first < 24 || first >= limit) return ntfs_fail(NtfsFormatError::invalid_field("first_attribute_offset"));
  // The record number at 0x2C exists only in headers of 48 bytes or more; with a smaller first
  // offset, attributes already occupy that place.
  if (first >= 48) rec.record_number = le32(&buf[0x2C]);

  size_t pos = first;
  size_t taken = 0;
  while (true) {
    if (taken >= kMaxRecordAttributes) {
      add_code(rec.corruption, codes::kAttributeLimitReached);
      break;
    }
    // The end marker is only 4 bytes long, so the type is tested before the 8 bytes of type and
    // length are required. The subtraction cannot wrap, because alen is never larger than what
    // remains.
    if (limit - pos < 4) {
      add_code(rec.corruption, codes::kAttributeWalkCorrupt);
      break;
    }
    const uint32_t type = le32(&buf[pos]);
    if (type == 0xFFFFFFFFu) break;
    if (limit - pos < 8) {
      add_code(rec.corruption, codes::kAttributeWalkCorrupt);
      break;
    }
    const uint32_t alen = le32(&buf[pos + 4]);
    // The minimum of 16 covers the header fields read below and makes each pass move forward.
    if (alen < 16 || alen > limit - pos) {
      add_code(rec.corruption, codes::kAttributeWalkCorrupt);
      break;
    }
    const auto a = buf.subspan(pos, alen);
    ++taken;
    // Advanced before the attribute is examined, so every continue or break out of the switch goes
    // on with the next one.
    pos += alen;
    const bool non_resident = a[8] != 0;
    const uint8_t name_len = a[9];
    const uint16_t name_off = le16(&a[0x0A]);
    const uint16_t aflags = le16(&a[0x0C]);
    if (detail == RecordDetail::NamesOnly && type != kAttrFileName) continue;
    if (detail == RecordDetail::NamesAndData && type != kAttrFileName && !(type == kAttrData && name_len == 0)) {
      continue;
    }
    switch (type) {
      case kAttrStandardInformation: {
        if (non_resident) break;
        auto v = resident_value(a);
        if (!v) {
          add_code(rec.corruption, codes::kResidentValueOutOfBounds);
          break;
        }
        // The first usable value wins. The file attributes end at byte 36, so a value of 32 to 35
        // bytes still yields its times.
        if (v->size() < 32 || rec.standard_info) break;
        StandardInfo si;
        si.created = ntfs_time_to_unix(le64(v->data()));
        si.modified = ntfs_time_to_unix(le64(v->data() + 8));
        si.file_attributes = v->size() >= 36 ? le32(v->data() + 0x20) : 0;
        rec.standard_info = si;
        break;
      }
      case kAttrAttributeList: {
        AttributeListValue list;
        if (non_resident) {
          const uint16_t ro = alen >= 0x22 ? le16(&a[0x20]) : 0;
          if (alen >= 64 && ro >= 64 && ro <= alen) {
            auto runs = decode_data_runs(a.subspan(ro), total_clusters);
            if (runs) {
              list.kind = AttributeListKind::NonResident;
              list.runs = std::move(*runs);
              list.data_size = le64(&a[0x30]);
            }
          }
        } else if (auto v = resident_value(a)) {
          list.kind = AttributeListKind::Resident;
          list.bytes.assign(v->begin(), v->end());
        }
        // Set even if the list could not be read, so the caller can tell such a record from one
        // without a list; kind then keeps its default.
        rec.attribute_list = std::move(list);
        break;
      }
      case kAttrFileName: {
        if (non_resident) break;
        auto v = resident_value(a);
        if (!v) {
          add_code(rec.corruption, codes::kResidentValueOutOfBounds);
          break;
        }
        // The byte at 0x40 counts UTF-16 units, so a name of 5 needs a value of at least 76 bytes.
        if (v->size() < 66 || 66u + 2u * (*v)[0x40] > v->size()) {
          add_code(rec.corruption, codes::kFileNameCorrupt);
          break;
        }
        FileNameAttr fn;
        const uint8_t* p = v->data();
        fn.parent_reference = le64(p);
        fn.created = ntfs_time_to_unix(le64(p + 0x08));
        fn.modified = ntfs_time_to_unix(le64(p + 0x10));
        fn.size = le64(p + 0x30);
        fn.name_space = p[0x41];
        fn.name = utf16le_to_string(v->subspan(0x42, 2u * p[0x40]));
        rec.file_names.push_back(std::move(fn));
        break;
      }
      case kAttrVolumeName: {
        if (non_resident) break;
        if (auto v = resident_value(a)) rec.volume_name = utf16le_to_string(*v);
        break;
      }
      case kAttrData:
      case kAttrIndexRoot:
      case kAttrIndexAllocation: {
        // Unnamed $DATA goes to data_attributes; named streams and index attributes go to
        // named_attributes, with type_code telling them apart.
        if (type == kAttrData && name_len == 0) {
          rec.data_attributes.push_back(parse_attribute_value(a, non_resident, aflags, total_clusters, rec.corruption));
          break;
        }
        if (name_off < 16 || static_cast<size_t>(name_off) + 2u * name_len > alen) {
          add_code(rec.corruption, codes::kAttributeNameCorrupt);
          break;
        }
        std::string name = utf16le_to_string(a.subspan(name_off, 2u * name_len));
        if (rec.named_attributes.size() >= kMaxNamedAttributes) {
          add_code(rec.corruption, codes::kNamedAttributeLimitReached);
          break;
        }
        NamedAttribute na;
        na.name = std::move(name);
        na.value = parse_attribute_value(a, non_resident, aflags, total_clusters, rec.corruption);
        na.type_code = type;
        rec.named_attributes.push_back(std::move(na));
        break;
      }
      default:
        break;
    }
  }
  return rec;
}

// Reads entries until the limit, the end, or the first bad length, and returns those before it
// without an error.
std::vector<AttributeListEntry> parse_attribute_list(std::span<const uint8_t> b) {
  std::vector<AttributeListEntry> out;
  size_t pos = 0;
  while (out.size() < kMaxAttributeListEntries && b.size() - pos >= 6 && pos <= b.size()) {
    const uint16_t elen = le16(&b[pos + 4]);
    // Keeps pos within b and, being at least 26, always moves it forward.
    if (elen < 26 || elen > b.size() - pos) break;
    AttributeListEntry e;
    e.type_code = le32(&b[pos]);
    e.name_length = b[pos + 6];
    // The entry holds at least 26 bytes, so both fields lie inside it.
    e.starting_vcn = le64(&b[pos + 8]);
    e.reference = le64(&b[pos + 16]);
    out.push_back(e);
    pos += elen;
  }
  return out;
}

// Returns copies in record order, not sorted by starting VCN, as one stream may be split over
// several attributes.
std::vector<AttributeValue> named_attribute_values(const std::vector<NamedAttribute>& named, uint32_t type_code,
                                                   std::string_view name) {
  std::vector<AttributeValue> out;
  for (const auto& na : named) {
    if (na.type_code == type_code && na.name == name) out.push_back(na.value);
  }
  return out;
}

}  // namespace vl::fs::ntfs
