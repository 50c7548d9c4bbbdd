/*
 * Gets at an NTFS volume whose leading boot sector cannot be used, in two ways. The probe path
 * looks for the backup sector backward from the end of the range and describes the volume from it.
 * The other path scans forward for a FILE record naming $MFT, derives the cluster size from that
 * record's position and run list, and hands the rebuilt boot fields to the volume opening and the
 * MFT walk. The searches return nullopt both when nothing is found and when cancelled, so a caller
 * that must tell the two apart tests the cancel flag again.
 */
#include "fs/ntfs/recover.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "fs/ntfs/backup_search.h"
#include "fs/ntfs/bytes.h"
#include "fs/ntfs/candidates.h"
#include "fs/ntfs/codes.h"
#include "fs/ntfs/driver.h"
#include "fs/ntfs/volume.h"
#include "fs/ntfs/walk.h"

namespace vl::fs::ntfs {

namespace {

// out is written only on success, so the caller's boot fields stay untouched when the sector is
// refused.
bool accept_backup(std::span<const uint8_t> sector, uint64_t offset, uint64_t q, NtfsBootSector& out) {
  auto boot = backup_boot_sector_at(sector, offset, q);
  if (!boot) return false;
  out = *boot;
  return true;
}

// A failed read counts as no backup at q, which lets the caller go on to its next position.
std::optional<BackupBootSector> try_single(const BlockSource& source, uint64_t offset, uint64_t q) {
  std::vector<uint8_t> sector(kBootSectorSize);
  if (!read_exact_at(source, q, sector)) return std::nullopt;
  BackupBootSector found{q, {}};
  if (!accept_backup(sector, offset, q, found.boot)) return std::nullopt;
  return found;
}

// The parent must be the root directory too, so a file that merely shares the name inside another
// folder does not match.
bool has_name_in_root(const ParsedFileRecord& r, std::string_view name) {
  for (const auto& fn : r.file_names) {
    if (fn.name == name && ref_record(fn.parent_reference) == kRootRecord) return true;
  }
  return false;
}

// The LCN of the first run of the first $DATA piece that starts at VCN 0 and whose first run
// has one, or 0 when there is none.
uint64_t first_data_lcn(const ParsedFileRecord& r) {
  for (const auto& v : r.data_attributes) {
    if (v.content != AttributeContent::NonResident || v.starting_vcn != 0 || v.runs.empty()) continue;
    if (!v.runs.front().lcn) continue;
    return *v.runs.front().lcn;
  }
  return 0;
}

// Decides whether the s bytes of at are record 0 of the $MFT or of its mirror, and rebuilds the
// geometry from it. An LCN times the cluster size is a distance from the volume start, so rel
// divided by the LCN gives the cluster size: rel 3221225472 with $MFT at LCN 786432 gives 4096.
// found_at is the same position as rel, but counted from the start of the source.
std::optional<BootlessLocation> test_mft_record(const BlockSource& source, uint64_t offset, uint64_t size,
                                                std::span<const uint8_t> at, uint64_t found_at, uint64_t rel,
                                                uint32_t s) {
  // The cluster size is still unknown; 512 is the smallest accepted below, so this is the largest
  // possible cluster count and rejects no valid run.
  const uint64_t bound = size / 512;
  // The fixup changes bytes in place, while at is a view into the scan buffer that the caller
  // tries again with the next record size.
  std::vector<uint8_t> copy(at.begin(), at.begin() + s);
  if (!apply_fixup(copy)) return std::nullopt;
  auto rec = parse_file_record(copy, bound);
  if (!rec) return std::nullopt;
  // A record without a stored number is let through; the name check then decides alone.
  if (rec->record_number && *rec->record_number != 0) return std::nullopt;
  if (!has_name_in_root(*rec, "$MFT")) return std::nullopt;
  const uint16_t usa_count = le16(&at[6]);  // >= 2 after a successful fixup
  // One of the usa_count entries is the check value and each other one covers a stride of the
  // record: 1024 bytes with a count of 3 give 512. A count of 5 gives 256, which bps then raises
  // to 512.
  const uint64_t sector = s / (usa_count - 1u);
  if (sector < 256 || sector > 4096) return std::nullopt;
  const uint64_t bps = std::max<uint64_t>(sector, 512);
  const uint64_t mft_lcn = first_data_lcn(*rec);
  if (mft_lcn == 0) return std::nullopt;
  uint64_t mirror_lcn = 0;
  bool mirror = false;
  // Record 1 directly follows record 0 in the table and in the mirror alike, so this works
  // whichever copy was found.
  if (auto m = probe_file_record_at(source, found_at + s, s, bound); m && has_name_in_root(*m, "$MFTMirr")) {
    mirror_lcn = first_data_lcn(*m);
    mirror = mirror_lcn != 0 && mirror_lcn != mft_lcn;
  }
  // The record may lie in the table or in the mirror. Each assumption yields a cluster size, kept
  // only when the division is exact.
  std::vector<uint64_t> candidates;
  if (rel % mft_lcn == 0) candidates.push_back(rel / mft_lcn);
  if (mirror && rel % mirror_lcn == 0) candidates.push_back(rel / mirror_lcn);
  auto named_at = [&](uint64_t lcn, uint64_t V, uint64_t extra, std::string_view name) {
    uint64_t pos = 0;
    if (!mul_ok(lcn, V, pos) || !add_ok(pos, offset, pos) || !add_ok(pos, extra, pos)) return false;
    auto r = probe_file_record_at(source, pos, s, size / V);
    return r && has_name_in_root(*r, name);
  };
  std::optional<uint64_t> best;
  int best_score = -1;
  for (uint64_t V : candidates) {
    // rel 0 yields a V of 0, which must be refused here, before size / V divides by it.
    if (!is_pow2(V) || V < 512 || V > kMaxClusterSize || V < bps) continue;
    if (mft_lcn >= size / V || (mirror && mirror_lcn >= size / V)) continue;
    const bool mft_ok = named_at(mft_lcn, V, 0, "$MFT");
    const bool mirror_ok = mirror && named_at(mirror_lcn, V, 0, "$MFT");
    // One confirmed $MFT record is required. The root directory, record 5, only adds to the score,
    // so a damaged root or a table fragmented that early does not rule V out.
    if (!mft_ok && !mirror_ok) continue;
    const bool root_ok = named_at(mft_lcn, V, 5ull * s, ".");
    const int score = int{mft_ok} + int{mirror_ok} + int{root_ok};
    // Strictly greater, so on a tie the size derived from the $MFT's own LCN wins, as it was
    // pushed first.
    if (score > best_score) {
      best = V;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  const uint64_t V = *best;
  BootlessLocation loc;
  // Derived from the range being searched, not from a size stored on the volume.
  loc.boot.total_sectors = size / bps;
  loc.boot.mft_lcn = mft_lcn;
  loc.boot.mftmirr_lcn = mirror ? mirror_lcn : mft_lcn;
  loc.boot.serial = 0;
  loc.boot.bytes_per_sector = static_cast<uint32_t>(bps);
  loc.boot.sectors_per_cluster = static_cast<uint32_t>(V / bps);
  loc.boot.cluster_size = static_cast<uint32_t>(V);
  loc.boot.mft_record_size = s;
  // A fixed value: nothing examined here reveals the index record size.
  loc.boot.index_record_size = 4096;
  loc.found_at = found_at;
  loc.found_in_mirror = offset + mft_lcn * V != found_at;
  return loc;
}

void report_probing(ProgressSink& progress, uint64_t done, uint64_t total) {
  JobProgress p;
  p.phase = JobPhase::Probing;
  p.engine_id = kNtfsEngineId;
  p.bytes_done = done;
  p.bytes_total = total;
  progress.report(p);
}

}  // namespace

std::optional<BackupBootSector> find_backup_boot_sector(const BlockSource& source, uint64_t offset, uint64_t length,
                                                        const CancelFlag* cancel) {
  uint64_t end = 0;
  if (!add_ok(offset, length, end)) return std::nullopt;
  end = std::min(end, source.len());
  // The backup cannot be the sector at offset itself, so the range must exceed one sector. This
  // also keeps the subtractions of kBootSectorSize below from wrapping.
  if (sat_add(offset, kBootSectorSize) >= end) return std::nullopt;
  if (end - kBootSectorSize > offset) {
    if (auto b = try_single(source, offset, end - kBootSectorSize)) return b;
  }
  // With 4096-byte sectors the last sector begins here, and the backup lies at its start.
  if (end >= 4096 && end - 4096 > offset) {
    if (auto b = try_single(source, offset, end - 4096)) return b;
  }
  const uint64_t low = std::max(offset + kBootSectorSize, end >= kBackupSearchSpan ? end - kBackupSearchSpan : 0);
  // Positions are counted in whole sectors from offset, not from the start of the source; a
  // partial sector at the end is left out.
  uint64_t top = offset + ((end - offset) / kBootSectorSize) * kBootSectorSize;
  std::vector<uint8_t> window;
  while (low < top) {
    if (cancel != nullptr && cancel->is_cancelled()) return std::nullopt;
    uint64_t ws = std::max(top >= kSearchWindow ? top - kSearchWindow : 0, low);
    // Rounded up to the sector grid, because low can fall between sectors when end does. If that
    // reaches top, less than a sector is left and the search ends.
    ws = offset + ((ws - offset + kBootSectorSize - 1) / kBootSectorSize) * kBootSectorSize;
    if (ws >= top) return std::nullopt;
    window.resize(static_cast<size_t>(top - ws));
    // An unreadable window is skipped whole; moving top down keeps the loop advancing.
    if (!read_exact_at(source, ws, window)) {
      top = ws;
      continue;
    }
    // Backward, so the match nearest the end wins. The signature test comes first to spare most
    // sectors the full check.
    for (size_t i = window.size() / kBootSectorSize; i-- > 0;) {
      auto sector = std::span<const uint8_t>(window).subspan(i * kBootSectorSize, kBootSectorSize);
      if (!has_ntfs_boot_signature(sector)) continue;
      BackupBootSector found{ws + i * kBootSectorSize, {}};
      if (accept_backup(sector, offset, found.position, found.boot)) return found;
    }
    top = ws;
  }
  return std::nullopt;
}

std::optional<BackupBootSector> find_volume_backup_boot(const BlockSource& source, const VolumeRange& range,
                                                        const CancelFlag* cancel) {
  const uint64_t available = bytes_to_end(source, range.offset);
  // A length that is zero, unknown or not below available would only repeat the search that
  // follows.
  if (range.length && *range.length > 0 && *range.length < available) {
    if (auto b = find_backup_boot_sector(source, range.offset, *range.length, cancel)) return b;
    if (cancel != nullptr && cancel->is_cancelled()) return std::nullopt;
  }
  return find_backup_boot_sector(source, range.offset, available, cancel);
}

std::optional<ParsedFileRecord> probe_file_record_at(const BlockSource& source, uint64_t position, uint32_t record_size,
                                                     uint64_t total_clusters) {
  std::vector<uint8_t> bytes(record_size);
  if (!read_exact_at(source, position, bytes)) return std::nullopt;
  // record_size must be at least 4 for this comparison.
  if (std::memcmp(bytes.data(), "FILE", 4) != 0) return std::nullopt;
  if (!apply_fixup(bytes)) return std::nullopt;
  auto rec = parse_file_record(bytes, total_clusters);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

std::optional<BootlessLocation> locate_mft_by_scan(const BlockSource& source, uint64_t offset, uint64_t length,
                                                   const CancelFlag& cancel, const SearchProgress& progress) {
  const uint64_t size = std::min(bytes_to_end(source, offset), length);
  const uint64_t limit = std::min(size, kBootlessSearchLimit);
  constexpr uint64_t kExtra = 4096;
  std::vector<uint8_t> buf;
  for (uint64_t pos = 0; pos < limit; pos += kSearchWindow) {
    if (cancel.is_cancelled()) return std::nullopt;
    // The extra 4096 bytes let a record that starts just before the window's end be tested in
    // full. Start positions stop at scan_end, so none is tested twice.
    buf.resize(static_cast<size_t>(std::min(limit - pos, kSearchWindow + kExtra)));
    if (read_exact_at(source, offset + pos, buf)) {
      const uint64_t scan_end = std::min(limit - pos, kSearchWindow);
      for (uint64_t k = 0; k < scan_end; k += 512) {
        if (buf.size() - k < 4 || std::memcmp(&buf[k], "FILE", 4) != 0) continue;
        for (uint32_t s : {1024u, 4096u}) {
          if (buf.size() - k < s) continue;
          auto at = std::span<const uint8_t>(buf).subspan(static_cast<size_t>(k), s);
          // size, not limit, is passed on: the record must lie within the search limit, but the
          // LCNs it names may point anywhere in the volume.
          if (auto loc = test_mft_record(source, offset, size, at, offset + pos + k, pos + k, s)) return loc;
        }
      }
    }
    if (progress) progress(std::min(pos + kSearchWindow, limit), limit);
  }
  return std::nullopt;
}

ProbeOutcome probe_ntfs_with_backup(const BlockSource& source, const VolumeRange& range) {
  ProbeOutcome first = probe_ntfs(source, range.offset);
  // Only a clear "not NTFS" leads to the backup search; a found volume or any other status is
  // returned as it is.
  if (first.status() != ProbeStatus::NotThisFilesystem) return first;
  auto backup = find_volume_backup_boot(source, range, nullptr);
  if (!backup) return first;
  VolumeProbe vp;
  // The label is optional: if the volume does not open, the backup sector alone still makes the
  // probe succeed.
  if (auto vol = open_ntfs_volume(source, range.offset, backup->boot)) vp.volume_label = read_volume_label(*vol);
  vp.serial = ntfs_serial_text(backup->boot.serial);
  vp.kind = FilesystemKind::Ntfs;
  vp.partition_offset = range.offset;
  vp.total_bytes = backup->boot.volume_bytes();
  vp.cluster_size = backup->boot.cluster_size;
  return ProbeOutcome::found(std::move(vp));
}

Result<ScanSummary> open_ntfs_without_boot(const BlockSource& source, uint64_t offset, uint64_t length,
                                           const ScanOptions& options, ProgressSink& progress,
                                           const CancelFlag& cancel, const CandidateSink& sink) {
  // Taken before the search, so the start time handed to walk_mft covers the scan for the $MFT as
  // well.
  const auto start = std::chrono::steady_clock::now();
  auto loc = locate_mft_by_scan(source, offset, length, cancel,
                                [&](uint64_t done, uint64_t total) { report_probing(progress, done, total); });
  if (loc) {
    if (auto vol = open_ntfs_volume(source, offset, loc->boot)) {
      ScanSummary summary;
      summary.engine_id = kNtfsEngineId;
      summary.warnings.emplace_back(codes::kBootSectorReconstructed);
      return walk_mft(source, offset, options, progress, cancel, *vol, std::move(summary), start, sink);
    }
  }
  // Cancelling is a result, not an error, and must be tested before the failure below, since the
  // search returns nullopt for both.
  if (cancel.is_cancelled()) {
    ScanSummary summary;
    summary.engine_id = kNtfsEngineId;
    summary.cancelled = true;
    return summary;
  }
  return fail(ErrorKind::UnsupportedFilesystem, "ntfs: no boot sector and no $MFT record found");
}

}  // namespace vl::fs::ntfs
