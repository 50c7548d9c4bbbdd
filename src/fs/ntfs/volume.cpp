/*
 * Opens a volume by finding the $MFT through its own record 0, or through the mirror's copy when
 * that one is unusable, and then serves records by number from the resulting stream map. Opening
 * goes in stages: the runs in record 0 give a first map, that map is used to reach the extension
 * records, and their runs may give a fuller one. Later reads share this map, the record count and
 * up to four mirror records kept in memory. Attribute lists that cannot be followed completely are
 * flagged rather than treated as errors.
 */
#include "fs/ntfs/volume.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "fs/ntfs/bytes.h"
#include "fs/ntfs/codes.h"

namespace vl::fs::ntfs {

namespace {
void add_warning(NtfsVolume& v, std::string_view w) {
  if (std::find(v.warnings.begin(), v.warnings.end(), w) == v.warnings.end()) v.warnings.emplace_back(w);
}

// An attribute list is enough to pass here, whatever data attributes the record holds itself;
// load_mft_stream then decides whether the runs can be used.
bool record0_usable(const ParsedFileRecord& r) {
  if (r.attribute_list) return true;
  return std::any_of(r.data_attributes.begin(), r.data_attributes.end(),
                     [](const AttributeValue& a) { return a.content == AttributeContent::NonResident; });
}
}  // namespace

// The fixup changes the caller's buffer in place and must come before the parse, because until
// then the sector ends hold check values instead of record data.
Result<ParsedFileRecord> fix_and_parse_record(std::span<uint8_t> bytes, uint64_t total_clusters) {
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "FILE", 4) != 0) return fail(ntfs_invalid("not a FILE record"));
  if (auto fx = apply_fixup(bytes); !fx) return fail(ntfs_error_to_domain(fx.error()));
  VL_TRY(ParsedFileRecord rec, parse_file_record(bytes, total_clusters));
  return rec;
}

Result<RawRecord> read_record_at_lcn(const BlockSource& source, uint64_t partition_offset, const NtfsBootSector& boot,
                                     uint64_t lcn, uint64_t index) {
  uint64_t pos = 0, a = 0, b = 0;
  // With the partition at 1,048,576, lcn 4, 4,096-byte clusters, 1,024-byte records and index 2,
  // the position is 1,048,576 + 16,384 + 2,048 = 1,067,008. The factors come from disk, so an
  // overflow is an error and not a wrapped offset.
  if (!mul_ok(lcn, boot.cluster_size, a) || !mul_ok(index, boot.mft_record_size, b) ||
      !add_ok(partition_offset, a, pos) || !add_ok(pos, b, pos)) {
    return fail(ntfs_invalid("mft offset overflow"));
  }
  RawRecord raw;
  raw.bytes.resize(boot.mft_record_size);
  VL_TRY_STATUS(read_exact_at(source, pos, raw.bytes));
  VL_TRY(raw.record, fix_and_parse_record(raw.bytes, boot.total_clusters()));
  return raw;
}

// The volume is changed only after the last check, so a failed call leaves the earlier map and
// count in place.
Status load_mft_stream(NtfsVolume& volume, const std::vector<AttributeValue>& values) {
  DataStream ds = summarize_data_attributes(values);
  if (ds.kind != DataStreamKind::NonResident) return fail(ntfs_invalid("$MFT has no usable non-resident $DATA"));
  ExtentList ex = runs_to_extents(volume.partition_offset, volume.boot.cluster_size, ds.runs, ds.data_size, ds.data_size);
  StreamMap map = build_stream_map(ex.extents);
  // The map may cover less than the attribute claims, and the smaller size counts. A partial
  // record at the end is dropped: 10,000 usable bytes with 1,024-byte records give 9.
  const uint64_t usable = std::min(ds.data_size, map.total);
  if (usable < volume.boot.mft_record_size) return fail(ntfs_invalid("empty $MFT"));
  volume.mft_map = std::move(map);
  volume.record_count = usable / volume.boot.mft_record_size;
  return {};
}

Result<ParsedFileRecord> read_mft_record(const NtfsVolume& volume, uint64_t n) {
  if (n >= volume.record_count) return fail(ntfs_invalid("record number out of range"));
  uint64_t off = 0;
  if (!mul_ok(n, volume.boot.mft_record_size, off)) return fail(ntfs_invalid("beyond end of source"));
  std::vector<uint8_t> bytes(volume.boot.mft_record_size);
  VL_TRY_STATUS(read_stream_range(volume.mft_map, *volume.source, off, bytes));
  return fix_and_parse_record(bytes, volume.boot.total_clusters());
}

Result<ParsedFileRecord> read_record(const NtfsVolume& volume, uint64_t n) {
  // The test n < 4 guards the array index. Mirror bytes were fixed up when they were read, so they
  // are only parsed; a second fixup would no longer find its check values at the sector ends.
  if (n < 4 && volume.mirror_records[n]) {
    VL_TRY(ParsedFileRecord rec, parse_file_record(*volume.mirror_records[n], volume.boot.total_clusters()));
    return rec;
  }
  return read_mft_record(volume, n);
}

Result<NtfsVolume> open_ntfs_volume(const BlockSource& source, uint64_t partition_offset, const NtfsBootSector& boot) {
  NtfsVolume v;
  v.source = &source;
  v.partition_offset = partition_offset;
  v.boot = boot;
  // A volume that reaches past the source is still opened, since the records that lie inside it
  // can be read.
  if (sat_add(partition_offset, boot.volume_bytes()) > source.len()) add_warning(v, codes::kVolumeTruncated);

  auto r0 = read_record_at_lcn(source, partition_offset, boot, boot.mft_lcn, 0);
  ParsedFileRecord rec0;
  if (r0 && record0_usable(r0->record)) {
    rec0 = std::move(r0->record);
  } else {
    add_warning(v, codes::kMftMirrorUsed);
    auto m0 = read_record_at_lcn(source, partition_offset, boot, boot.mftmirr_lcn, 0);
    if (!m0) {
      // Neither copy of record 0 is there: a source cut short, or one holding only copies
      // of a boot sector. Name both places and what was found, not only the mirror's error.
      const auto byte_of = [&](uint64_t lcn) {
        uint64_t off = 0;
        return !mul_ok(lcn, boot.cluster_size, off) ? UINT64_MAX : sat_add(partition_offset, off);
      };
      const std::string primary = r0 ? std::string("record 0 unusable") : r0.error().message;
      return fail(m0.error().kind,
                  fmt::format("ntfs: no usable $MFT: the boot sector at byte {} places $MFT at byte {} ({}) and its "
                              "mirror at byte {} ({}); the source is {} bytes. It may be cut short or hold no whole "
                              "NTFS volume: scan the complete disk or image, or carve it by signatures",
                              partition_offset, byte_of(boot.mft_lcn), primary, byte_of(boot.mftmirr_lcn),
                              m0.error().message, source.len()));
    }
    rec0 = std::move(m0->record);
    v.mirror_records[0] = std::move(m0->bytes);
  }
  // The runs in record 0 must be loaded first: resolve_attribute_list reads extension records
  // through this very map.
  VL_TRY_STATUS(load_mft_stream(v, rec0.data_attributes));
  if (rec0.attribute_list) {
    MergedAttributes merged = resolve_attribute_list(v, 0, rec0);
    if (merged.unresolved) add_warning(v, codes::kMftAttributeListUnresolved);
    // The merged runs are tried on a copy. If they do not load, the volume goes on with the map
    // from record 0 alone.
    NtfsVolume trial = v;
    if (load_mft_stream(trial, merged.data_attributes)) {
      v.mft_map = std::move(trial.mft_map);
      v.record_count = trial.record_count;
    }
  }
  // Record 0 is settled above, and a count below 4 shortens the loop. The mirror is read only for
  // a record the $MFT cannot deliver, and its copy is kept only if it is a base record; otherwise
  // the record stays unreadable without failing the open.
  for (uint64_t i = 1; i < std::min<uint64_t>(v.record_count, 4); ++i) {
    if (read_mft_record(v, i)) continue;
    auto m = read_record_at_lcn(source, partition_offset, boot, boot.mftmirr_lcn, i);
    if (m && ref_record(m->record.base_reference) == 0) {
      v.mirror_records[i] = std::move(m->bytes);
      add_warning(v, codes::kMftMirrorUsed);
    }
  }
  return v;
}

Result<NtfsVolume> open_ntfs_volume_at(const BlockSource& source, uint64_t partition_offset) {
  std::vector<uint8_t> sector(kBootSectorSize);
  VL_TRY_STATUS(read_exact_at(source, partition_offset, sector));
  VL_TRY(const NtfsBootSector boot, parse_ntfs_boot_sector(sector));
  return open_ntfs_volume(source, partition_offset, boot);
}

namespace {
// Follows the attribute list of a base record; m starts with the base record's own lists.
void merge_attribute_list(const NtfsVolume& volume, uint64_t base, const std::optional<AttributeListValue>& list_value,
                          MergedAttributes& m) {
  if (!list_value) return;
  const AttributeListValue& list = *list_value;
  std::vector<uint8_t> bytes;
  if (list.kind == AttributeListKind::Resident) {
    bytes = list.bytes;
  } else if (list.kind == AttributeListKind::NonResident && list.data_size <= kMaxAttributeListBytes) {
    ExtentList ex = runs_to_extents(volume.partition_offset, volume.boot.cluster_size, list.runs, list.data_size,
                                    list.data_size);
    // A list with gaps in its runs is not read in part; the base record's own attributes stay in
    // m, marked unresolved.
    if (ex.incomplete) {
      m.unresolved = true;
      return;
    }
    StreamMap map = build_stream_map(ex.extents);
    // The size was checked against kMaxAttributeListBytes above, so a corrupt length cannot cause
    // a huge allocation.
    bytes.resize(static_cast<size_t>(list.data_size));
    if (!read_stream_range(map, *volume.source, 0, bytes)) {
      m.unresolved = true;
      return;
    }
  } else {
    m.unresolved = true;
    return;
  }
  const auto entries = parse_attribute_list(bytes);
  if (entries.empty()) {
    m.unresolved = true;
    return;
  }
  std::vector<uint64_t> numbers;
  for (const auto& e : entries) {
    if (e.type_code != kAttrFileName && e.type_code != kAttrData && e.type_code != kAttrIndexAllocation) continue;
    const uint64_t n = ref_record(e.reference);
    // Several entries may name one record, and the base is already in m. With base 40, entries for
    // 40, 41, 41 and 52 leave 41 and 52, so no attribute is merged twice.
    if (n == base || std::find(numbers.begin(), numbers.end(), n) != numbers.end()) continue;
    // The limit counts distinct records. One more than that sets the flag and ends the search, but
    // those already collected are still merged.
    if (numbers.size() >= kMaxExtensionRecords) {
      m.unresolved = true;
      break;
    }
    numbers.push_back(n);
  }
  for (uint64_t n : numbers) {
    // While the volume is being opened, the map may not reach this record yet. A failed read skips
    // just this one and the rest are still merged.
    auto ext = read_record(volume, n);
    if (!ext) {
      m.unresolved = true;
      continue;
    }
    // A record that names another base may have been reused since, and its attributes would belong
    // to a different file.
    if (ref_record(ext->base_reference) != base) {
      m.unresolved = true;
      continue;
    }
    for (auto& f : ext->file_names) m.file_names.push_back(std::move(f));
    for (auto& d : ext->data_attributes) m.data_attributes.push_back(std::move(d));
    for (auto& na : ext->named_attributes) m.named_attributes.push_back(std::move(na));
  }
}
}  // namespace

MergedAttributes resolve_attribute_list(const NtfsVolume& volume, uint64_t base, const ParsedFileRecord& record) {
  MergedAttributes m;
  m.file_names = record.file_names;
  m.data_attributes = record.data_attributes;
  m.named_attributes = record.named_attributes;
  merge_attribute_list(volume, base, record.attribute_list, m);
  return m;
}

MergedAttributes resolve_attribute_list(const NtfsVolume& volume, uint64_t base, ParsedFileRecord&& record) {
  MergedAttributes m;
  m.file_names = std::move(record.file_names);
  m.data_attributes = std::move(record.data_attributes);
  m.named_attributes = std::move(record.named_attributes);
  // Only the three lists were moved out; attribute_list is still intact in record and can be
  // followed here.
  merge_attribute_list(volume, base, record.attribute_list, m);
  return m;
}

std::optional<std::string> read_volume_label(const NtfsVolume& volume) {
  // Record 3 is $Volume, which holds the label. An unreadable record, a missing name and an empty
  // one all give no label.
  auto rec = read_record(volume, 3);
  if (!rec || !rec->volume_name || rec->volume_name->empty()) return std::nullopt;
  return rec->volume_name;
}

Status read_clusters_into(const NtfsVolume& volume, uint64_t first_cluster, uint64_t count,
                          std::vector<uint8_t>& buffer) {
  uint64_t off = 0, len = 0, end = 0;
  // The whole range is checked before the buffer grows, so a bad cluster number or count leaves it
  // untouched and allocates nothing. A range ending exactly at the end of the source is accepted.
  if (!mul_ok(first_cluster, volume.boot.cluster_size, off) || !add_ok(off, volume.partition_offset, off) ||
      !mul_ok(count, volume.boot.cluster_size, len) || !add_ok(off, len, end) ||
      end > volume.source->len()) {
    return fail(ntfs_invalid("beyond end of source"));
  }
  const size_t old = buffer.size();
  buffer.resize(old + static_cast<size_t>(len));
  // Only the new tail is written. If this read fails the buffer keeps its larger size, so its
  // length alone does not show that the data arrived.
  return read_exact_at(*volume.source, off, std::span(buffer).subspan(old));
}

}  // namespace vl::fs::ntfs
