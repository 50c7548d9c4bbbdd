// FAT candidates: live files follow their chain; deleted files get a recovery plan
// (contiguous, or skipping clusters now in use) chosen by a content check, and planned
// files are checked against each other before they leave the driver.
#include <algorithm>

#include "domain/bytes.h"
#include "domain/candidate_helpers.h"
#include "fs/common/fat_core.h"
#include "fs/common/fragcheck.h"
#include "fs/fat/scan.h"

namespace vl::fs::fat {

namespace {

// Erases the entries equal to the code; when the code is absent the list stays as it was.
void remove_reason(RecoveryCandidate& c, std::string_view code) {
  auto& r = c.confidence_reasons;
  r.erase(std::remove(r.begin(), r.end(), code), r.end());
}

// Relies on Confidence being declared from weakest to strongest, as does the comparison in emit.
Confidence min_conf(Confidence a, Confidence b) { return a < b ? a : b; }

// The directory cluster and the slot together name one directory entry: slot 12 of the directory
// at cluster 5, in a partition at 1048576, gives "fat:1048576:5:12".
std::string candidate_id(const FatScanState& st, uint32_t dir_cluster, uint64_t slot) {
  return "fat:" + std::to_string(st.partition_offset) + ":" + std::to_string(dir_cluster) + ":" +
         std::to_string(slot);
}

// A candidate whose bytes reach past the end of a truncated source says so.
void note_truncation(const FatScanState& st, RecoveryCandidate& c) {
  for (const Extent& e : c.source_extents) {
    // The start is tested first so that the subtraction cannot wrap. With a source of 1000 bytes,
    // an extent at 900 of length 200 has 100 bytes left and is flagged. Sparse extents are
    // skipped.
    if (!e.sparse && (e.source_offset >= st.reader.source_len || st.reader.source_len - e.source_offset < e.length)) {
      add_candidate_warning(c, "volume_truncated");
      return;
    }
  }
}

// Candidates leave this code through here, so the cap for unconfirmed geometry applies to live and
// deleted files alike. One without extents keeps its confidence, as it makes no claim about where
// bytes lie.
void emit(FatScanState& st, RecoveryCandidate c) {
  if (st.geometry_uncertain && !c.source_extents.empty()) {
    // Where the bytes lie follows from a boot sector the scan could not confirm.
    if (c.confidence > Confidence::Low) c.confidence = Confidence::Low;
    add_candidate_warning(c, "boot_sector_geometry_uncertain");
  }
  st.sink(std::move(c));
  ++st.candidates_emitted;
}

ChainLink fat_link(FatScanState& st, uint32_t c) {
  const FatTableEntry e = st.table.entry(st.reader, c);
  switch (e.cls) {
    case FatEntryClass::Next: return {LinkKind::Next, e.next};
    case FatEntryClass::EndOfChain: return {LinkKind::EndOfChain, 0};
    case FatEntryClass::Unreadable: return {LinkKind::Unreadable, 0};
    // Free, Bad and Invalid land here: a live file's chain must not run into them.
    default: return {LinkKind::Broken, 0};
  }
}

// What the FAT and the walked directories say of a cluster.
ClusterUse fat_cluster_use(FatScanState& st, uint64_t c) {
  const FatTableEntry e = st.table.entry(st.reader, static_cast<uint32_t>(c));
  // Has to come before the test for Free, or an entry that could not be read would count as
  // allocated.
  if (e.cls == FatEntryClass::Unreadable) return ClusterUse::Unknown;
  if (e.cls != FatEntryClass::Free) return ClusterUse::Allocated;
  // A free entry is not proof of an unused cluster: directories read during the walk, deleted ones
  // included, have their clusters recorded in the state.
  return st.in_directory_clusters(static_cast<uint32_t>(c)) ? ClusterUse::DirectoryData : ClusterUse::Free;
}

// The live chain of a file; sets the confidence and its codes.
ClusterRuns follow_live_chain(FatScanState& st, RecoveryCandidate& cand, uint32_t c, uint64_t n) {
  // The size field may ask for more clusters than the volume has; no sound chain is longer than
  // cluster_count, so the walk is bounded by it.
  const uint64_t needed = std::min<uint64_t>(n, st.layout.cluster_count);
  ChainWalk w = walk_cluster_chain(c, needed, st.cancel, false, [&](uint32_t k) { return fat_link(st, k); });
  if (w.end == ChainEnd::Complete) {
    add_candidate_reason(cand, "fat_chain_followed");
    cand.confidence = Confidence::High;
  } else {
    if (const char* code = chain_end_code(w.end)) add_candidate_warning(cand, code);
    cand.confidence = Confidence::Low;
  }
  // The runs go back even when the chain ended early, so the candidate still points at the part
  // that was found.
  return std::move(w.runs);
}

// Byte runs of a plan, cut at the end of the source so that sampling never reads past it.
std::vector<ClusterRun> sample_runs(const FatScanState& st, const ClusterRuns& runs, uint64_t size) {
  std::vector<ClusterRun> out;
  for (const Extent& e : build_fat_extents(st.layout, st.partition_offset, runs, size)) {
    const uint64_t n = st.reader.available(e.source_offset, e.length);
    if (n == 0) break;
    out.push_back(ClusterRun{e.source_offset, n});
    // A shortened extent ends the list, because runs after it would no longer join up with the
    // bytes before them.
    if (n < e.length) break;
  }
  return out;
}

// Gives nullopt when the sample cannot be read, which differs from a check that ran and found
// against the plan.
std::optional<PlanCheck> check_plan(FatScanState& st, const ClusterRuns& runs, uint64_t size, FileKind kind) {
  const auto byte_runs = sample_runs(st, runs, size);
  auto sample = read_plan_sample(byte_runs, st.reader.counts, size, st.layout.cluster_size);
  if (!sample) return std::nullopt;
  return check_fragment_plan(kind, *sample);
}

// Plans one deleted candidate.
RecoveryPlan plan_deleted(FatScanState& st, PendingPlan& p) {
  // Surveys the clusters a contiguous file would cover, settles on one set of runs, then writes
  // confidence, extents and warnings into the candidate. The returned plan holds what
  // flush_fat_plans needs to judge the file against the others.
  const FatLayout& l = st.layout;
  RecoveryCandidate& cand = p.candidate;
  const uint32_t s = p.first;
  uint64_t count = p.count;
  Confidence cap = Confidence::Medium;
  // Data clusters are numbered from 2 to cluster_count + 1. With 100 clusters and a start at 95, 7
  // remain (95 to 101). The start must be a valid cluster, or this would wrap; offer_fat_file
  // checks that before queueing.
  const uint64_t room = uint64_t{l.cluster_count} + 2 - s;
  if (room < count) {
    add_candidate_warning(cand, "extends_past_volume");
    count = room;
    cap = Confidence::Low;
  }
  const ClusterRuns contiguous = count == 0 ? ClusterRuns{} : ClusterRuns{{s, static_cast<uint32_t>(count)}};
  ClusterRuns runs = contiguous;
  Confidence level = cap;

  auto use = [&](uint64_t c) { return fat_cluster_use(st, c); };
  const RangeSurvey survey = survey_clusters(s, count, st.cancel, use);
  // Tested first: with part of the FAT unreadable, the survey can show neither that the range is
  // free nor that it is taken, so contiguity stays a mere assumption.
  if (survey.unknown) {
    add_candidate_reason(cand, "contiguous_assumed");
    add_candidate_warning(cand, "fat_unreadable");
    level = Confidence::Low;
  } else if (!survey.allocated && !survey.directory) {
    add_candidate_reason(cand, "contiguous_assumed");
    add_candidate_reason(cand, "clusters_free_contiguous_assumed");
  } else {
    add_candidate_warning(cand, "fat.contiguous_conflict");
    if (survey.directory) add_candidate_warning(cand, "fat.directory_clusters_in_range");
    // When the very first cluster is in use again, the file's known start is lost, so no skip plan
    // is tried.
    if (survey.first_taken) {
      add_candidate_reason(cand, "contiguous_assumed");
      add_candidate_warning(cand, "clusters_reallocated");
      level = Confidence::Low;
    } else if (auto skip = skip_plan(s, count, fat_geometry(l, st.partition_offset), st.skip_plan_budget, st.cancel, use);
               !skip) {
      add_candidate_reason(cand, "contiguous_assumed");
      add_candidate_warning(cand, "clusters_reallocated");
      add_candidate_warning(cand, "fat.skip_plan_unavailable");
      level = Confidence::Low;
    } else {
      // Both layouts are sampled and checked against the expected file kind, and build_plan_notes
      // picks between them from the two results. Either result may be missing.
      const uint64_t size = cand.size_estimate.value_or(0);
      const auto contiguous_check = check_plan(st, contiguous, size, cand.detected_type);
      const auto skip_check = check_plan(st, *skip, size, cand.detected_type);
      const PlanNotes notes = build_plan_notes("fat", contiguous_check, skip_check);
      for (const auto& r : notes.reasons) add_candidate_reason(cand, r);
      for (const auto& w : notes.warnings) add_candidate_warning(cand, w);
      if (notes.use_skip_plan) {
        runs = std::move(*skip);
        // A validated skip plan gets the cap: Medium, or Low if the file was cut at the end of the
        // volume.
        level = notes.skip_plan_validated ? cap : Confidence::Low;
      } else {
        // The contiguous runs stay although some of their clusters are in use, hence Low.
        level = Confidence::Low;
      }
    }
  }
  // Planning may lower the confidence the candidate came with but does not raise it.
  cand.confidence = min_conf(cand.confidence, level);
  cand.source_extents = build_fat_extents(l, st.partition_offset, runs, cand.size_estimate.value_or(0));
  cand.preview_available = !cand.source_extents.empty();
  note_truncation(st, cand);
  const auto& r = cand.confidence_reasons;
  RecoveryPlan out;
  out.runs = runs;
  out.first_cluster = s;
  // Firmness is read back from the reason codes, so this text must stay equal to the code that
  // build_plan_notes supplies; otherwise flush_fat_plans would downgrade validated plans on
  // overlap.
  out.firm = std::find(r.begin(), r.end(), "fat.skip_plan_validated") != r.end();
  return out;
}

}  // namespace

// Turns one directory entry into a candidate. A live file is resolved through the FAT and emitted
// at once; a deleted one is queued, since its plan is compared with those of other deleted files
// first.
void offer_fat_file(FatScanState& st, const FileOffer& o) {
  const FatLayout& l = st.layout;
  RecoveryCandidate cand =
      new_candidate(candidate_id(st, o.directory_cluster, o.slot), std::string(kEngineTag), o.kind,
                    DiscoveryMethod::FilesystemMetadata);
  cand.source_target_id = st.source.description();
  cand.original_path = o.path;
  cand.original_name = o.name;
  cand.size_estimate = o.entry.size;
  cand.is_deleted = o.deleted;
  cand.modified = decode_fat_datetime(o.entry.modify_date, o.entry.modify_time, 0);
  cand.created = decode_fat_datetime(o.entry.create_date, o.entry.create_time, o.entry.create_hundredths);
  cand.partition_offset = st.partition_offset;
  cand.confidence = Confidence::Unknown;
  if (o.lfn_used) add_candidate_reason(cand, o.entry_deleted ? "lfn_checksum_matched" : "lfn_valid");
  // The entry itself is intact here; the file counts as deleted because a directory above it was.
  if (o.deleted && !o.entry_deleted) add_candidate_reason(cand, "parent_directory_deleted");
  const uint32_t c = o.entry.first_cluster(l.fat_type);
  // Rounds up to whole clusters, in 64 bits so that the sum cannot overflow: 10000 bytes in
  // clusters of 4096 give 14095 / 4096 = 3.
  const uint64_t n = (uint64_t{o.entry.size} + l.cluster_size - 1) / l.cluster_size;
  if (o.lost_by_quick_format) {
    // The quick format explains the loss, so its code replaces the one for a deleted parent.
    remove_reason(cand, "parent_directory_deleted");
    add_candidate_reason(cand, "quick_format_lost_directory");
  }

  // Without a usable start there is nothing to follow or plan. The entry's name, size and dates
  // are still reported, with confidence Unknown and no extents.
  if (!l.valid_cluster(c)) {
    add_candidate_warning(cand, "start_cluster_invalid");
    emit(st, std::move(cand));
    return;
  }
  if (o.deleted) {
    cand.confidence = Confidence::Medium;
    // queue_deleted returns true when the queue is due for planning. The candidate has been moved
    // into the queue, so it must not be touched afterwards.
    if (st.queue_deleted(PendingPlan{std::move(cand), c, static_cast<uint32_t>(n)})) flush_fat_plans(st);
    return;
  }
  const ClusterRuns runs = follow_live_chain(st, cand, c, n);
  cand.source_extents = build_fat_extents(l, st.partition_offset, runs, o.entry.size);
  cand.preview_available = !cand.source_extents.empty();
  // A chain reached through a lost directory is weaker evidence, even if it was followed to its
  // end.
  if (o.from_lost_directory && cand.confidence == Confidence::High) cand.confidence = Confidence::Medium;
  note_truncation(st, cand);
  emit(st, std::move(cand));
}

// The first callback plans a file; the second receives that plan with flags telling how it
// collides with others. Files still queued when the walk ends need one more call, which
// scan_fat_tree hands to finish_scan.
void flush_fat_plans(FatScanState& st) {
  st.flush_deleted([&](PendingPlan& p) { return plan_deleted(st, p); },
                   [&](size_t, PendingPlan& p, const RecoveryPlan& plan, const PlanFlags& f) {
                     RecoveryCandidate& cand = p.candidate;
                     if (f.overlap || f.overlap_firm || f.shared_start) {
                       add_candidate_warning(cand, "fat.deleted_plan_overlap");
                       if (f.shared_start) add_candidate_warning(cand, "fat.shared_start_cluster");
                       // A firm plan keeps its confidence despite the overlap, and Unknown is left
                       // alone rather than turned into Low.
                       if (!plan.firm && cand.confidence != Confidence::Unknown) cand.confidence = Confidence::Low;
                     }
                     emit(st, std::move(cand));
                   });
}

}  // namespace vl::fs::fat
