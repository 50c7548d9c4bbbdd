/*
 * Finds volumes on a source and lists files from their filesystem metadata through a set of
 * filesystem drivers. Candidate offsets come from the partition table, or offset 0 without one,
 * and from a search for lost partitions; they are then sorted and offered to the drivers one by
 * one. The probe reports which volumes were recognised, within a time budget for the search, while
 * the run lets the matching driver scan each volume and forwards its candidates with the volume's
 * offset added. Searches for damaged volumes are created once per call and shared by all its
 * ranges. The same code also supplies the copy routine that recovers a candidate without reading
 * past the source's end.
 */
#include "engine/native/meta.h"
#include "domain/version.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

#include "domain/candidate_helpers.h"
#include "engine/extent_copy.h"
#include "engine/source_bounds.h"
#include "fs/registry.h"
#include "platform/executor.h"

namespace vl::engine::native {

namespace {

struct DriverMatch {
  // Position in the engine's driver list, so that the run scans with the same driver that
  // recognised the volume.
  size_t driver = 0;
  fs::VolumeProbe volume;
  std::optional<uint64_t> length;  // the volume's extent when the match itself shows it
};

JobProgress probing_progress(uint64_t done, uint64_t total) {
  JobProgress p;
  p.phase = JobPhase::Probing;
  p.engine_id = std::string(kMetaEngineId);
  p.bytes_done = done;
  p.bytes_total = total;
  return p;
}

// Where the search's reads run (see ScanOptions::executor).
platform::Executor& executor_of(const ScanOptions& options) {
  return options.executor != nullptr ? *options.executor : platform::Executor::process();
}

// Labels warnings by volume: one that starts at 1 MiB gets its kind's description followed by
// "@1048576".
std::string volume_prefix(const fs::VolumeProbe& volume, uint64_t offset) {
  return describe_filesystem_kind(volume.kind) + "@" + std::to_string(offset);
}

class MetaEngine final : public RecoveryEngine {
 public:
  explicit MetaEngine(std::vector<fs::FileSystemDriverPtr> drivers) : drivers_(std::move(drivers)) {}

  std::string_view id() const override { return kMetaEngineId; }
  std::string version() const override { return std::string(vl::kVersion); }
  EngineTrack track() const override { return EngineTrack::C; }

  EngineCapabilities capabilities() const override {
    EngineCapabilities c;
    using K = FilesystemKind;
    c.filesystems = {K::Ntfs, K::Fat12, K::Fat16, K::Fat32, K::ExFat, K::Ext2,
                     K::Ext3, K::Ext4,  K::HfsPlus, K::Iso9660, K::Udf};
    c.reads_filesystem_metadata = true;
    c.recovers_deleted = true;
    c.native = true;
    return c;
  }

  [[nodiscard]]
  Result<ProbeReport> probe(const BlockSource& source, const ScanOptions& options,
                            const CancelFlag& cancel) const override {
    return probe_with_progress(source, options, cancel, {});
  }
  [[nodiscard]]
  Result<ProbeReport> probe_with_progress(const BlockSource& source, const ScanOptions& options,
                                          const CancelFlag& cancel, const ProbeProgress& progress) const override;
  [[nodiscard]]
  Result<ScanSummary> run(const BlockSource& source, const ScanOptions& options, ProgressSink& progress,
                          const CancelFlag& cancel, const CandidateSink& sink) const override;

  [[nodiscard]]
  Result<uint64_t> extract(const BlockSource& source, const RecoveryCandidate& candidate, ByteWriter& out,
                           const CancelFlag& cancel) const override {
    // A candidate with neither inline data nor extents names no bytes to copy, so it is refused
    // before anything goes to the writer.
    if (!candidate.inline_data && candidate.source_extents.empty()) {
      return fail(ErrorKind::NotSupported, std::string(kNoDataLocation));
    }
    return copy_extents_to_writer(source, candidate, out, cancel);
  }

  [[nodiscard]]
  Result<RecoverCopy> recover(const BlockSource& source, const RecoveryCandidate& candidate, ByteWriter& out,
                              const CancelFlag& cancel) const override {
    if (!candidate.inline_data && candidate.source_extents.empty()) {
      return fail(ErrorKind::NotSupported, std::string(kNoDataLocation));
    }
    // Only candidates with optical evidence get the tolerant copy, which fills unreadable blocks
    // with zeros; for others a read error fails the recovery.
    return copy_within_source(source, candidate, out, cancel, is_optical_candidate(candidate));
  }

  [[nodiscard]]
  Status validate() const override { return fail(ErrorKind::NotSupported, std::string(kUseIndependentValidator)); }

  EngineDescriptor describe() const override {
    std::vector<std::string> names;
    for (const auto& driver : drivers_) names.emplace_back(driver->name());
    return native_engine_descriptor(kMetaEngineId, std::move(names));
  }

 private:
  using DamagedVolumeSearches = std::vector<std::pair<size_t, std::unique_ptr<fs::DamagedVolumeSearch>>>;

  std::optional<DriverMatch> probe_fs_drivers(const BlockSource& source, const VolumeRange& range,
                                              DamagedVolumeSearches& damaged) const;
  // One search per driver that offers one, shared by every range of the source.
  DamagedVolumeSearches damaged_volume_searches(const BlockSource& source, const CancelFlag& cancel,
                                                const fs::SearchProgress& progress) const;
  void probe_optical_media(const BlockSource& source, std::vector<VolumeRange>& ranges) const;
  std::vector<VolumeRange> collect_volume_offsets(const BlockSource& source, bool deep,
                                                  const std::vector<storage::PartitionEntry>& table,
                                                  const std::vector<ByteRange>& search, const CancelFlag& cancel,
                                                  const storage::SearchProgress& progress,
                                                  platform::Executor& executor, bool gather_reads = false) const;

  std::vector<fs::FileSystemDriverPtr> drivers_;
};

// Asks every driver in list order and takes the first that recognises the offset, so the order
// decides when two would accept the same volume. The damaged-volume searches run only after all
// drivers have declined. None means that no driver knows the range.
std::optional<DriverMatch> MetaEngine::probe_fs_drivers(const BlockSource& source, const VolumeRange& range,
                                                        DamagedVolumeSearches& damaged) const {
  for (size_t i = 0; i < drivers_.size(); ++i) {
    try {
      auto outcome = drivers_[i]->probe(source, range.offset);
      if (outcome.is_found()) return DriverMatch{i, outcome.volume(), range.length};
    } catch (...) {
      // A driver that breaks down is passed over.
    }
  }
  // Second chances: the damaged-volume recovery the drivers offer (NTFS: the backup boot
  // sector at the volume's end).
  for (auto& [i, search] : damaged) {
    try {
      if (auto found = search->find(fs::VolumeRange{range.offset, range.length})) {
        // The length comes from the search, not from the range, since the damaged volume's extent
        // is part of what the search works out.
        return DriverMatch{i, std::move(found->volume), found->length};
      }
    } catch (...) {
    }
  }
  return std::nullopt;
}

// Drivers without such a search return null and are left out, so a position in the result is not a
// driver index. Each search is therefore paired with its driver's index: if drivers 0 and 2 offer
// one, the pairs carry 0 and 2.
MetaEngine::DamagedVolumeSearches MetaEngine::damaged_volume_searches(const BlockSource& source,
                                                                      const CancelFlag& cancel,
                                                                      const fs::SearchProgress& progress) const {
  DamagedVolumeSearches searches;
  for (size_t i = 0; i < drivers_.size(); ++i) {
    if (auto search = drivers_[i]->search_damaged_volumes(source, cancel, progress)) {
      searches.emplace_back(i, std::move(search));
    }
  }
  return searches;
}

void MetaEngine::probe_optical_media(const BlockSource& source, std::vector<VolumeRange>& ranges) const {
  // With offset 0 already listed, the normal probing asks the optical driver there too, so nothing
  // needs adding.
  if (std::any_of(ranges.begin(), ranges.end(), [](const VolumeRange& r) { return r.offset == 0; })) return;
  for (const auto& driver : drivers_) {
    if (driver->name() != "optical") continue;
    try {
      if (driver->probe(source, 0).is_found()) {
        // Offset 0 sorts before all others, so inserting at the front keeps the list in ascending
        // order.
        ranges.insert(ranges.begin(), VolumeRange{0, false, false, std::nullopt});
        return;
      }
    } catch (...) {
    }
  }
}

// Builds the list of places to probe, each offset once and in ascending order. Table entries go in
// before the search results, so a lost partition found at a listed offset is ignored, and the
// entry keeps its table length and is not marked lost. An empty search list skips the search for
// lost partitions.
std::vector<VolumeRange> MetaEngine::collect_volume_offsets(const BlockSource& source, bool deep,
                                                            const std::vector<storage::PartitionEntry>& table,
                                                            const std::vector<ByteRange>& search,
                                                            const CancelFlag& cancel,
                                                            const storage::SearchProgress& progress,
                                                            platform::Executor& executor, bool gather_reads) const {
  std::vector<VolumeRange> ranges;
  auto listed = [&](uint64_t offset) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const VolumeRange& r) { return r.offset == offset; });
  };
  if (table.empty()) {
    // Without a table the whole source may be a single volume, so its start is tried with no known
    // length.
    ranges.push_back(VolumeRange{0, false, false, std::nullopt});
  } else {
    // Entries that start at the same place describe one volume: it is probed and scanned once.
    for (const auto& e : table) {
      if (!listed(e.offset)) ranges.push_back(VolumeRange{e.offset, true, false, e.length});
    }
  }
  if (!search.empty()) {
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (const auto& r : search) pairs.emplace_back(r.start, r.end);
    try {
      auto lost = storage::find_lost_partitions(source, deep, pairs, cancel, progress, gather_reads, executor);
      if (lost) {
        for (const auto& p : *lost) {
          if (!listed(p.offset)) ranges.push_back(VolumeRange{p.offset, false, true, p.size});
        }
      }
    } catch (...) {
      // A failing search adds nothing.
    }
  }
  // The run works through this order, so when a candidate limit applies, volumes at lower offsets
  // use it up first.
  std::sort(ranges.begin(), ranges.end(),
            [](const VolumeRange& a, const VolumeRange& b) { return a.offset < b.offset; });
  return ranges;
}

// An error and an exception both give an empty list, which callers treat just like a source
// without a partition table.
std::vector<storage::PartitionEntry> read_table(const BlockSource& source) {
  try {
    auto entries = storage::read_disk_partitions(source);
    if (entries) return std::move(*entries);
  } catch (...) {
  }
  return {};
}

// Reads the table, searches the first part of the source for lost partitions, then matches each
// offset with a driver. Finding no filesystem is still a successful probe: the report is marked
// unsupported and carries a risk flag and a note.
Result<ProbeReport> MetaEngine::probe_with_progress(const BlockSource& source, const ScanOptions& options,
                                                    const CancelFlag& cancel, const ProbeProgress& progress) const {
  ProbeReport report;
  report.partitions = read_table(source);
  const bool deep = options.mode == ScanMode::DeepSignature;
  const uint64_t span = std::min(source.len(), kProbeSearchSpan);
  std::vector<ByteRange> search;
  if (span > 0) search.push_back(ByteRange{0, span});
  // The search for lost partitions gets a time budget: on a slow or failing medium the user
  // should be offered imaging soon, not after thousands of reads. Past the budget it stops,
  // and the report says the search was cut short.
  const CancelFlag budget;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kProbeSearchSeconds);
  bool timed_out = false;
  // Cancellation and the deadline are noticed only when the search reports progress. The caller's
  // cancel is passed on first, and the deadline test skips a budget already cancelled, so a cancel
  // by the user is not reported as a time limit.
  const storage::SearchProgress watch = [&](uint64_t done, uint64_t total) {
    if (progress) progress(done, total);
    if (cancel.is_cancelled()) budget.cancel();
    if (!budget.is_cancelled() && std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      budget.cancel();
    }
  };
  // The check reads a bounded span of a medium whose speed it does not know yet: neighbouring
  // probes are read together, since on a slow medium each request is what costs.
  auto ranges = collect_volume_offsets(source, deep, report.partitions, search, budget, watch, executor_of(options), true);
  if (timed_out) report.notes.emplace_back(kProbeSearchTimeLimited);
  probe_optical_media(source, ranges);
  auto damaged = damaged_volume_searches(source, cancel, {});
  for (const auto& range : ranges) {
    auto match = probe_fs_drivers(source, range, damaged);
    if (!match) continue;
    // Only volumes from the lost-partition search get a note, such as
    // "lost_partition_found:1048576:" followed by the kind. It is written before the volume is
    // moved into the report.
    if (range.lost) {
      report.notes.push_back("lost_partition_found:" + std::to_string(range.offset) + ":" +
                             describe_filesystem_kind(match->volume.kind));
    }
    report.filesystems.push_back(std::move(match->volume));
  }
  if (report.filesystems.empty()) {
    add_risk_flag(report, RiskFlag::UnknownFilesystem);
    report.notes.emplace_back(kNoFilesystemCarvingOnly);
  }
  report.supported = !report.filesystems.empty();
  return report;
}

// Scans each recognised volume with its driver and adds the results to one summary. A volume that
// fails leaves a warning and the next one is tried; cancellation, an unstable device or the
// candidate limit ends the loop with the counts so far. If a deep run recognises no volume at all,
// the drivers may rebuild one without its boot record.
Result<ScanSummary> MetaEngine::run(const BlockSource& source, const ScanOptions& options, ProgressSink& progress,
                                    const CancelFlag& cancel, const CandidateSink& sink) const {
  const auto started = std::chrono::steady_clock::now();
  ScanSummary summary;
  summary.engine_id = std::string(kMetaEngineId);
  const bool deep = options.mode == ScanMode::DeepSignature;
  const uint64_t len = source.len();
  const std::string description = source.description();

  auto report_search = [&](uint64_t done, uint64_t total) { progress.report(probing_progress(done, total)); };
  auto damaged = damaged_volume_searches(source, cancel, report_search);

  const auto table = read_table(source);
  std::vector<ByteRange> search;
  // The deep mode searches everything, even inside partitions the table lists. Otherwise only the
  // gaps between table entries are searched, or, without a table, the whole source when no volume
  // is recognised at offset 0.
  if (deep) {
    if (len > 0) search.push_back(ByteRange{0, len});
  } else if (!table.empty()) {
    search = partition_gaps(table, len);
  } else if (len > 0) {
    // Only here does it matter whether a volume starts at offset 0.
    if (!probe_fs_drivers(source, VolumeRange{0, false, false, std::nullopt}, damaged)) {
      search.push_back(ByteRange{0, len});
    }
  }
  auto ranges = collect_volume_offsets(source, deep, table, search, cancel, report_search, executor_of(options));
  probe_optical_media(source, ranges);

  // Set as soon as a driver recognises a range, even if its scan then fails. It rules out both the
  // rebuild and the warning that no filesystem was found.
  bool any_volume = false;
  for (const auto& range : ranges) {
    if (cancel.is_cancelled()) {
      summary.cancelled = true;
      break;
    }
    // The limit holds for the engine as a whole, not for each volume.
    ScanOptions volume_options = options;
    if (options.max_candidates) {
      if (summary.candidates_found >= *options.max_candidates) {
        fs::push_warning_capped(summary.warnings, kMaxCandidatesReached);
        break;
      }
      // Each volume gets what is left of the limit: with a limit of 1000 and 400 files found so
      // far, the next scan may deliver 600.
      volume_options.max_candidates = *options.max_candidates - summary.candidates_found;
    }
    auto match = probe_fs_drivers(source, range, damaged);
    if (!match) continue;
    any_volume = true;
    const std::string prefix = volume_prefix(match->volume, range.offset);
    const std::string fs_name = describe_filesystem_kind(match->volume.kind);
    // The callback refers to this pass's range and names, so a driver must not call it after its
    // scan has returned.
    const CandidateSink forward = [&](RecoveryCandidate&& c) {
      c.partition_offset = range.offset;
      if (range.lost) {
        c.warnings.emplace_back("from_lost_partition");
        c.confidence_reasons.push_back("lost_partition_" + fs_name);
      }
      // A source id set by the driver is kept; only a blank one is filled.
      if (c.source_target_id.empty()) c.source_target_id = description;
      sink(std::move(c));
    };
    // Passes the match's length, not the range's, because a damaged-volume search may have
    // supplied its own.
    auto scanned = drivers_[match->driver]->scan(source, fs::VolumeRange{range.offset, match->length}, volume_options,
                                                 progress, cancel, forward);
    if (!scanned) {
      // A cancellation that arrives as an error is recorded in the summary, so the results of
      // earlier volumes are still returned.
      if (scanned.error().kind == ErrorKind::CancelledByUser) {
        summary.cancelled = true;
        break;
      }
      fs::push_warning_capped(summary.warnings,
                              prefix + ":error:" + std::string(error_kind_code(scanned.error().kind)));
      continue;
    }
    summary.candidates_found += scanned->candidates_found;
    summary.bytes_scanned += scanned->bytes_scanned;
    summary.read_errors += scanned->read_errors;
    summary.cancelled = summary.cancelled || scanned->cancelled;
    summary.unstable_device = summary.unstable_device || scanned->unstable_device;
    // The prefix tells apart equal warnings from different volumes.
    for (const auto& w : scanned->warnings) fs::push_warning_capped(summary.warnings, prefix + ":" + w);
    // A cancelled scan or an unstable device ends the whole run, so no further volume is read.
    if (scanned->cancelled || scanned->unstable_device) break;
  }

  bool rebuilt = false;
  if (!any_volume && deep && !cancel.is_cancelled()) {
    // Unlike the callback above, this one sets no partition offset, as the rebuild works over the
    // whole source and not on a listed range.
    const CandidateSink forward = [&](RecoveryCandidate&& c) {
      if (c.source_target_id.empty()) c.source_target_id = description;
      sink(std::move(c));
    };
    // The first driver that rebuilds a volume without its boot record and finds files in it.
    for (const auto& driver : drivers_) {
      try {
        auto r = driver->scan_without_boot_record(source, 0, len, options, progress, cancel, forward);
        if (!r) continue;
        // A rebuild that finds no files does not count, so the warning about a missing filesystem
        // is still given below.
        if (r->summary && r->summary->candidates_found > 0) {
          rebuilt = true;
          summary.candidates_found += r->summary->candidates_found;
          const std::string prefix = describe_filesystem_kind(r->kind) + "(reconstructed):";
          for (const auto& w : r->summary->warnings) fs::push_warning_capped(summary.warnings, prefix + w);
        }
      } catch (...) {
        // A breakdown of the rebuild drops its warnings.
      }
      break;
    }
  }
  if (!any_volume && !rebuilt) fs::push_warning_capped(summary.warnings, kNoFilesystemCarvingOnly);
  summary.elapsed_ms = fs::elapsed_ms_since(started);
  return summary;
}

}  // namespace

// Looks at the sources as well as the candidate's own engine id, so a candidate listed under
// another engine still counts when an optical reader is among its evidence. The ids are compared
// exactly.
bool is_optical_candidate(const RecoveryCandidate& candidate) {
  auto optical = [](std::string_view id) { return id == "native.udf" || id == "native.iso9660"; };
  if (optical(candidate.engine_id)) return true;
  return std::any_of(candidate.sources.begin(), candidate.sources.end(),
                     [&](const CandidateSource& s) { return optical(s.engine_id); });
}

// Cuts the candidate to the source's length before copying, then returns the bytes written and the
// bytes lacking real data. In the tolerant copy those are the zero-filled bytes plus the ones
// beyond the source: 4096 filled and 1000 beyond give 5096. In the strict copy only the bytes
// beyond the source count, as a read error fails the call.
Result<RecoverCopy> copy_within_source(const BlockSource& source, const RecoveryCandidate& candidate, ByteWriter& out,
                                       const CancelFlag& cancel, bool tolerant) {
  BoundedCandidate bounded = bound_to_source(candidate, source.len());
  if (tolerant) {
    // Blocks are at least 2048 bytes and never smaller than a sector: a sector size of 512 gives
    // 2048, one of 4096 gives 4096.
    const uint32_t block = std::max<uint32_t>(2048, source.sector_size());
    VL_TRY(auto r, copy_extents_tolerant(source, bounded.candidate, out, cancel, block));
    return RecoverCopy{r.bytes_written, r.bytes_zero_filled + bounded.beyond_source_bytes};
  }
  VL_TRY(auto n, copy_extents_to_writer(source, bounded.candidate, out, cancel));
  return RecoverCopy{n, bounded.beyond_source_bytes};
}

// Returns the stretches no entry covers, in ascending order, by moving a cursor over the sorted
// entries. With entries 100 to 200, 150 to 200 and 300 to 400 on a source of 500 bytes, the gaps
// are 0 to 100, 200 to 300 and 400 to 500. Without entries the whole source is one gap, or none if
// it is empty. The list is taken by value, so sorting leaves the caller's order alone.
std::vector<ByteRange> partition_gaps(std::vector<storage::PartitionEntry> entries, uint64_t source_len) {
  std::sort(entries.begin(), entries.end(),
            [](const storage::PartitionEntry& a, const storage::PartitionEntry& b) { return a.offset < b.offset; });
  std::vector<ByteRange> gaps;
  uint64_t cursor = 0;
  for (const auto& e : entries) {
    if (e.offset > cursor) gaps.push_back(ByteRange{cursor, e.offset});
    // The end is held at the largest 64-bit value when offset plus length would overflow; a
    // wrapped sum would be small, and the entry's space would count as a gap.
    const uint64_t end = e.length > std::numeric_limits<uint64_t>::max() - e.offset
                             ? std::numeric_limits<uint64_t>::max()
                             : e.offset + e.length;
    // Taking the larger value keeps an entry that lies inside an earlier one from pulling the
    // cursor back into covered space.
    cursor = std::max(cursor, end);
  }
  if (cursor < source_len) gaps.push_back(ByteRange{cursor, source_len});
  return gaps;
}

// The order of the drivers is kept and matters, since the first to recognise an offset gets the
// volume.
EnginePtr make_meta_engine(std::vector<fs::FileSystemDriverPtr> drivers) {
  return std::make_shared<MetaEngine>(std::move(drivers));
}

EnginePtr make_meta_engine() { return make_meta_engine(fs::builtin_drivers()); }

}  // namespace vl::engine::native
