#include "fs/ext/driver.h"

#include <utility>

#include "domain/bytes.h"
#include "fs/ext/codes.h"
#include "fs/ext/scan.h"

namespace vl::fs::ext {

namespace {

constexpr uint32_t kProbeMaxConsecutiveErrors = 8;

FilesystemKind kind_of(const ExtSuperblock& sb) {
  // Ext4 features are tested first because an ext4 volume can have a journal too and would
  // otherwise be taken for ext3.
  if ((sb.feature_incompat & kIncompatExt4Mask) || (sb.feature_ro_compat & kRoCompatExt4Mask))
    return FilesystemKind::Ext4;
  if (sb.feature_compat & kCompatHasJournal) return FilesystemKind::Ext3;
  return FilesystemKind::Ext2;
}

}  // namespace

ProbeOutcome ExtDriver::probe(const BlockSource& source, uint64_t offset) const {
  VolumeReader reader(source, kProbeMaxConsecutiveErrors);
  auto vol = read_ext_superblock(reader, offset);
  if (!vol) return ProbeOutcome::not_this_filesystem();
  const ExtSuperblock& sb = vol->superblock;
  VolumeProbe p;
  p.volume_label = sb.label;
  p.serial = format_ext_uuid(sb.uuid);
  p.kind = kind_of(sb);
  p.partition_offset = offset;
  p.total_bytes = sat_mul(sb.blocks_count, sb.block_size);
  p.cluster_size = sb.block_size;
  return ProbeOutcome::found(std::move(p));
}

Result<ScanSummary> ExtDriver::scan(const BlockSource& source, const VolumeRange& volume, const ScanOptions& options,
                                    ProgressSink& progress, const CancelFlag& cancel,
                                    const CandidateSink& sink) const {
  VolumeReader reader(source, options.max_consecutive_read_errors);
  auto vol = read_ext_superblock(reader, volume.offset);
  if (!vol) return fail(ErrorKind::UnsupportedFilesystem, "not an ext2/3/4 volume at given offset");
  ExtScanState st(source, std::move(*vol), options, progress, cancel, sink);
  // The superblock was read through a separate reader; its counts are carried over so that the
  // final summary covers those reads as well.
  st.reader.counts.bytes_read = reader.counts.bytes_read;
  st.reader.counts.read_errors = reader.counts.read_errors;
  return scan_ext_volume(st);
}

ScanSummary scan_ext_volume(ExtScanState& st) {
  const ExtSuperblock& sb = st.sb();
  if (st.volume.bad_descriptors != 0)
    push_ext_warning(st, std::string(codes::kBadGroupDescriptorsPrefix) + std::to_string(st.volume.bad_descriptors));
  if (sb.feature_incompat & kIncompatRecover) push_ext_warning(st, codes::kJournalNeedsRecovery);
  if (sb.feature_ro_compat & kRoCompatBigalloc) push_ext_warning(st, codes::kBigallocBitmapUnchecked);
  if (sb.inodes_count > kMaxInodeSlots) push_ext_warning(st, codes::kInodeScanTruncatedAtCap);

  // A pass is skipped once the scan should stop, but the code after the passes still runs, so a
  // stopped scan also returns a filled summary.
  if (!should_stop_ext_scan(st)) walk_ext_directories(st);
  if (!should_stop_ext_scan(st)) scan_ext_inode_tables(st);
  if (!should_stop_ext_scan(st)) name_deleted_directories(st);
  if (!should_stop_ext_scan(st) && (sb.feature_compat & kCompatHasJournal)) {
    if (auto view = index_ext_journal(st)) {
      if (!should_stop_ext_scan(st)) recover_journal_inodes(st, *view);
      if (!should_stop_ext_scan(st)) name_from_journal_directories(st, *view);
    }
  }

  // Taking the list out leaves st.pending empty while the loop hands st to the emit functions.
  auto pending = std::exchange(st.pending, {});
  pending.for_each([&](ExtPendingCandidate& p) {
    if (st.cancel.is_cancelled()) {
      st.summary.cancelled = true;
      return false;
    }
    const uint32_t ino = p.inode;
    // A name from slack_names wins; deleted_entry_names is asked only when that has none, and with
    // neither the candidate goes out with a null entry.
    auto entry = st.slack_names.find(ino);
    if (!entry) entry = st.deleted_entry_names.find(ino);
    start_ext_candidate(st, st.out);
    pending.release(std::move(p), st.source_description, st.volume.partition_offset, st.out);
    return emit_ext_candidate(st, std::move(st.out), ino, entry ? &*entry : nullptr, true);
  });

  st.summary.candidates_found = st.emitted;
  st.summary.bytes_scanned = st.reader.counts.bytes_read;
  st.summary.read_errors = st.reader.counts.read_errors;
  st.summary.elapsed_ms = elapsed_ms_since(st.started);
  // Or-ed so that a flag set during the passes is not lost.
  st.summary.unstable_device = st.summary.unstable_device || st.reader.unstable();
  report_ext_progress(st);
  return st.summary;
}

}  // namespace vl::fs::ext
