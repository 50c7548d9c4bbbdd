/*
 * Turns parsed MFT records into recovery candidates and grades how likely their data is still
 * intact. make_record_candidate merges a record's attributes, picks a name, sorts the data by how
 * it is stored, and starts from High confidence, which the problems it finds then lower, with
 * reason codes. For deleted files with usable runs, check_cluster_bitmap compares the clusters
 * with the allocation bitmap from load_cluster_bitmap, held in memory or read in pieces. That
 * bitmap must therefore be loaded before candidates are made.
 */
#include "fs/ntfs/candidates.h"

#include <algorithm>
#include <array>

#include "domain/candidate_helpers.h"
#include "domain/kind_lookup.h"
#include "domain/text.h"
#include "fs/ntfs/bytes.h"
#include "fs/ntfs/codes.h"

namespace vl::fs::ntfs {

// Hashes the parent's record number as eight little-endian bytes, then continues from that hash
// over the name. The sequence number is left out, so references to the same record with different
// sequence numbers give the same key. As a hash it can collide.
uint64_t name_key(uint64_t parent_reference, std::string_view name) {
  std::array<uint8_t, 8> num{};
  const uint64_t n = ref_record(parent_reference);
  for (size_t i = 0; i < num.size(); ++i) num[i] = static_cast<uint8_t>(n >> (8 * i));
  uint64_t h = fnv1a64(std::span<const uint8_t>(num));
  return fnv1a64(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()), h);
}

// Lower ranks win. Win32 names (1, and 3 for Win32 and DOS in one) come before POSIX names (0); a
// pure DOS name (2) comes last, even after unknown values, because it is only the short 8.3 alias.
int namespace_rank(uint8_t ns) {
  switch (ns) {
    case 1:
    case 3: return 0;
    case 0: return 1;
    case 2: return 3;
    default: return 2;
  }
}

const FileNameAttr* choose_file_name(const std::vector<FileNameAttr>& names) {
  const FileNameAttr* best = nullptr;
  for (const auto& fn : names) {
    // The strict comparison keeps the first of equally ranked names. The result points into names,
    // so it lasts only as long as that vector is left unchanged; an empty vector gives null.
    if (best == nullptr || namespace_rank(fn.name_space) < namespace_rank(best->name_space)) best = &fn;
  }
  return best;
}

RecoveryCandidate new_ntfs_candidate(std::string candidate_id, FileKind kind) {
  RecoveryCandidate c;
  c.candidate_id = std::move(candidate_id);
  c.engine_id = kNtfsEngineId;
  c.detected_type = kind;
  c.discovery_method = DiscoveryMethod::FilesystemMetadata;
  c.confidence = Confidence::Unknown;
  c.integrity_status = IntegrityStatus::NotChecked;
  c.preview_available = false;
  c.is_deleted = true;
  c.partition_offset = 0;
  c.sources.push_back(CandidateSource{kNtfsEngineId, DiscoveryMethod::FilesystemMetadata, c.candidate_id});
  return c;
}

void set_confidence(RecoveryCandidate& c, Confidence level) { c.confidence = level; }

// Unlike set_confidence, this can't raise a level that an earlier problem has lowered. It relies
// on the numeric order of the Confidence values.
void lower_confidence_to(RecoveryCandidate& c, Confidence at_most) {
  if (static_cast<uint8_t>(c.confidence) > static_cast<uint8_t>(at_most)) c.confidence = at_most;
}

ClusterBitmap load_cluster_bitmap(const NtfsVolume& volume) {
  ClusterBitmap bm;
  // Record 6 of the MFT is $Bitmap, with one bit per cluster. When its record, data or content
  // can't be read, bm is returned as constructed, and a failed load never passes for a bitmap of
  // free clusters.
  auto rec = read_record(volume, 6);
  if (!rec) return bm;
  MergedAttributes merged = resolve_attribute_list(volume, 6, *rec);
  DataStream ds = summarize_data_attributes(merged.data_attributes);
  if (ds.kind == DataStreamKind::Resident) {
    bm.kind = BitmapKind::InMemory;
    bm.bytes = std::move(ds.bytes);
    bm.length = bm.bytes.size();
    return bm;
  }
  if (ds.kind != DataStreamKind::NonResident) return bm;
  ExtentList ex = runs_to_extents(volume.partition_offset, volume.boot.cluster_size, ds.runs, ds.data_size,
                                  ds.valid_size);
  StreamMap map = build_stream_map(ex.extents);
  const uint64_t clusters = volume.boot.total_clusters();
  // One bit per cluster, rounded up without an addition that could overflow: 1001 clusters need
  // 125 + 1 = 126 bytes. The stream's mapped length limits it further, so later lookups stay
  // inside what can be read.
  const uint64_t length = std::min(clusters / 8 + (clusters % 8 != 0 ? 1 : 0), map.total);
  if (length > kMaxInMemoryBitmap) {
    bm.kind = BitmapKind::OnDemand;
    bm.map = std::move(map);
    bm.length = length;
    return bm;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  if (!read_stream_range(map, *volume.source, 0, bytes)) return bm;
  bm.kind = BitmapKind::InMemory;
  bm.bytes = std::move(bytes);
  bm.length = length;
  return bm;
}

// Ends in one of three ways: a set bit means that the clusters of a deleted file are in use again
// and caps the confidence at Low; a bitmap that can't answer turns High into Medium; otherwise the
// free clusters are noted and the confidence stays. The first extent that settles the matter ends
// the check.
void check_cluster_bitmap(const std::vector<Extent>& extents, uint32_t cluster_size, uint64_t partition_offset,
                          const ClusterBitmap& bitmap, const BlockSource& source, RecoveryCandidate& c) {
  auto unchecked = [&] {
    add_candidate_reason(c, codes::kBitmapUnchecked);
    if (c.confidence == Confidence::High) c.confidence = Confidence::Medium;
  };
  auto reallocated = [&] {
    add_candidate_reason(c, codes::kClustersReallocated);
    lower_confidence_to(c, Confidence::Low);
  };
  if (bitmap.kind == BitmapKind::Unavailable || cluster_size == 0) return unchecked();
  for (const auto& e : extents) {
    if (e.sparse) continue;
    if (e.source_offset < partition_offset) return unchecked();
    // With the partition at 1,048,576 and 4096-byte clusters, an extent at 1,089,536 of 10,000
    // bytes gives first 10 and count 3, so end is 13. Its last bit, 12, lies in byte 1, so the
    // bitmap must hold at least two bytes.
    const uint64_t first = (e.source_offset - partition_offset) / cluster_size;
    const uint64_t count = e.length / cluster_size + (e.length % cluster_size != 0 ? 1 : 0);
    // An extent without clusters has no bits to test, and with first 0 the end - 1 below would
    // wrap.
    if (count == 0) continue;
    uint64_t end = 0;
    if (!add_ok(first, count, end) || (end - 1) / 8 >= bitmap.length) return unchecked();
    if (bitmap.kind == BitmapKind::InMemory) {
      if (bitmap_range_any_set(bitmap.bytes, first, count)) return reallocated();
      continue;
    }
    // On demand: the bytes that hold the range, in pieces.
    const uint64_t first_byte = first / 8;
    const uint64_t last_byte = (end - 1) / 8;
    std::vector<uint8_t> piece;
    for (uint64_t b = first_byte; b <= last_byte;) {
      // A sparse piece of the bitmap reads as zeros: no bit of it is set.
      if (const StreamMapEntry* piece_entry = bitmap.map.find(b); piece_entry != nullptr && piece_entry->sparse) {
        // Jumps to the end of the sparse piece, but not past the range; the saturating sums keep b
        // from wrapping back.
        b = std::min(sat_add(piece_entry->stream_offset, piece_entry->length), sat_add(last_byte, 1));
        continue;
      }
      const uint64_t n = std::min<uint64_t>(kBitmapPieceSize, last_byte - b + 1);
      piece.resize(static_cast<size_t>(n));
      if (!read_stream_range(bitmap.map, source, b, piece)) return unchecked();
      const uint64_t piece_first_bit = b * 8;
      // Only the file's own bits may count, since the outer bytes also hold bits of neighbouring
      // clusters. For clusters 10 to 12 the piece starts at byte 1, bit 8, so lo is 10, hi is 13,
      // and three bits are tested from bit 2 of the piece.
      const uint64_t lo = std::max(first, piece_first_bit);
      const uint64_t hi = std::min(end, piece_first_bit + n * 8);
      if (lo < hi && bitmap_range_any_set(piece, lo - piece_first_bit, hi - lo)) return reallocated();
      b += n;
    }
  }
  add_candidate_reason(c, codes::kClustersFreeInBitmap);
}

bool qualifies_for_candidate(const ParsedFileRecord& r, uint64_t record_number, const ScanOptions& options) {
  if (!r.is_base() || r.is_directory() || record_number < kFirstUserRecord) return false;
  return !r.in_use() || options.include_live;
}

std::optional<PendingCandidate> make_record_candidate(ParsedFileRecord&& record, uint64_t record_number,
                                                      const NtfsVolume& volume, const ScanOptions& options,
                                                      const ClusterBitmap& bitmap) {
  const BlockSource& source = *volume.source;
  const uint64_t poff = volume.partition_offset;
  const uint32_t cs = volume.boot.cluster_size;
  MergedAttributes merged = resolve_attribute_list(volume, record_number, std::move(record));
  const FileNameAttr* fn = choose_file_name(merged.file_names);
  // Names with a leading $ directly under the $Extend directory belong to NTFS's own metadata, not
  // to user files.
  if (fn != nullptr && ref_record(fn->parent_reference) == kExtendRecord && fn->name.starts_with("$")) {
    return std::nullopt;
  }
  const FileKind kind = fn != nullptr ? kind_from_extension(fn->name) : FileKind::Unknown;
  if (!options.selects(kind)) return std::nullopt;
  DataStream ds = summarize_data_attributes(merged.data_attributes);
  // A record without data is kept only when its attribute list could not be resolved, since the
  // data attribute may then sit in a record that wasn't reached. Empty streams are dropped below
  // because they leave nothing to recover.
  if (ds.kind == DataStreamKind::NoData && !merged.unresolved) return std::nullopt;
  if (ds.kind == DataStreamKind::Resident && ds.bytes.empty()) return std::nullopt;
  if (ds.kind == DataStreamKind::NonResident && ds.data_size == 0) return std::nullopt;

  const bool in_use = record.in_use();
  PendingCandidate pc;
  RecoveryCandidate& c = pc.candidate;
  c = new_ntfs_candidate("ntfs:" + std::to_string(poff) + ":" + std::to_string(record_number), kind);
  c.source_target_id = source.description();
  if (fn != nullptr) c.original_name = fn->name;
  c.is_deleted = !in_use;
  c.partition_offset = poff;
  const StandardInfo* si = record.standard_info ? &*record.standard_info : nullptr;
  c.created = si != nullptr && si->created ? si->created : (fn != nullptr ? fn->created : std::nullopt);
  c.modified = si != nullptr && si->modified ? si->modified : (fn != nullptr ? fn->modified : std::nullopt);

  c.confidence = Confidence::High;
  if (fn == nullptr) {
    c.confidence_reasons.emplace_back(codes::kNoFileName);
    set_confidence(c, Confidence::Low);
  }
  for (auto code : record.corruption) {
    c.confidence_reasons.emplace_back(code);
    set_confidence(c, Confidence::Low);
  }
  if (merged.unresolved) {
    c.confidence_reasons.emplace_back(codes::kAttributeListUnresolved);
    set_confidence(c, Confidence::Low);
  }
  c.confidence_reasons.emplace_back(codes::kMftRecordIntact);
  if (in_use) c.confidence_reasons.emplace_back(codes::kFileInUse);

  switch (ds.kind) {
    case DataStreamKind::Resident: {
      if ((ds.flags & (kAttrFlagCompressed | kAttrFlagEncrypted)) != 0) {
        add_candidate_reason(c, codes::kNtfsResidentFlagsUnsupported);
        set_confidence(c, Confidence::Unknown);
      }
      c.size_estimate = ds.bytes.size();
      c.confidence_reasons.emplace_back(codes::kResidentData);
      // Resident data lies inside the MFT record itself, so the bytes travel with the candidate
      // and there are no clusters to check in the bitmap.
      c.inline_data = std::move(ds.bytes);
      c.preview_available = true;
      break;
    }
    case DataStreamKind::NonResident: {
      c.size_estimate = ds.data_size;
      // Tested before compression, so a stream with both flags is reported as encrypted and gets
      // no extents.
      if ((ds.flags & kAttrFlagEncrypted) != 0) {
        add_candidate_reason(c, codes::kNtfsEncryptedUnsupported);
        set_confidence(c, Confidence::Unknown);
        c.integrity_status = IntegrityStatus::Unknown;
        break;
      }
      if ((ds.flags & kAttrFlagCompressed) != 0) {
        if (ds.data_size <= kMaxCompressedFileSize) {
          c.confidence_reasons.emplace_back(codes::kDataRunsDecoded);
          c.confidence_reasons.emplace_back(codes::kNtfsCompressed);
          if (ds.discontinuous) {
            add_candidate_reason(c, codes::kDataRunsDiscontinuous);
            set_confidence(c, Confidence::Low);
          }
          // Clusters of a file in use are rightly marked as allocated, so checking them would
          // report them as reallocated; only deleted files are checked.
          if (!in_use) check_cluster_bitmap(allocated_run_extents(ds.runs, cs, poff), cs, poff, bitmap, source, c);
          // The clusters hold compressed units, not the file's plain bytes, so the runs are handed
          // on for decompression and source_extents stays unset.
          pc.compressed_runs = ds.runs;
        } else {
          add_candidate_reason(c, codes::kNtfsCompressedUnsupported);
          add_candidate_reason(c, codes::kCompressedFileTooLarge);
          set_confidence(c, Confidence::Unknown);
          c.integrity_status = IntegrityStatus::Unknown;
        }
        break;
      }
      ExtentList ex = runs_to_extents(poff, cs, ds.runs, ds.data_size, ds.valid_size);
      c.confidence_reasons.emplace_back(codes::kDataRunsDecoded);
      if (ex.incomplete) {
        add_candidate_reason(c, codes::kRunsShorterThanSize);
        set_confidence(c, Confidence::Low);
      }
      if (ds.discontinuous) {
        add_candidate_reason(c, codes::kDataRunsDiscontinuous);
        set_confidence(c, Confidence::Low);
      }
      const bool any_sparse =
          std::any_of(ex.extents.begin(), ex.extents.end(), [](const Extent& e) { return e.sparse; });
      if ((ds.flags & kAttrFlagSparse) != 0 || any_sparse) c.confidence_reasons.emplace_back(codes::kSparseRuns);
      for (const auto& e : ex.extents) {
        if (e.sparse) continue;
        uint64_t end = 0;
        // An extent may end exactly at the end of the source. One that overflows or goes further
        // is enough to lower the confidence, so the loop stops there.
        if (!add_ok(e.source_offset, e.length, end) || end > source.len()) {
          add_candidate_reason(c, codes::kExtentBeyondSource);
          set_confidence(c, Confidence::Low);
          break;
        }
      }
      if (!in_use) check_cluster_bitmap(ex.extents, cs, poff, bitmap, source, c);
      // Must come before the move on the next line, which empties ex.extents. A file made only of
      // sparse extents has nothing on disk to preview.
      c.preview_available = std::any_of(ex.extents.begin(), ex.extents.end(), [](const Extent& e) { return !e.sparse; });
      c.source_extents = std::move(ex.extents);
      break;
    }
    case DataStreamKind::Unusable:
      add_candidate_reason(c, codes::kDataAttributeInvalid);
      set_confidence(c, Confidence::Unknown);
      c.integrity_status = IntegrityStatus::Unknown;
      break;
    // Reached only with an unresolved attribute list, as other records without data were dropped
    // above. The size in the name attribute then serves as an estimate, unless it is 0.
    case DataStreamKind::NoData:
      add_candidate_reason(c, codes::kDataNotFound);
      set_confidence(c, Confidence::Low);
      if (fn != nullptr && fn->size != 0) c.size_estimate = fn->size;
      break;
  }

  // The flag is needed because a parent_reference of 0 could also be read as a reference to record
  // 0.
  pc.has_parent = fn != nullptr;
  pc.parent_reference = fn != nullptr ? fn->parent_reference : 0;
  pc.from_mft = true;
  pc.record_number = record_number;
  pc.sequence_number = record.sequence_number;
  if (fn != nullptr) pc.name = fn->name;
  pc.data_size = ds.data_size;
  pc.valid_size = ds.valid_size;
  pc.compression_unit = ds.compression_unit;
  return pc;
}

}  // namespace vl::fs::ntfs
